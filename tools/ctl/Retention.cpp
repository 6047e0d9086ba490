/*
 * Sorts entries newest first and walks them once, giving each its reasons to stay; unless the
 * policy is empty, having a reason is what keeps an entry. ApplyRetention gets the period of an
 * entry as text, through Format or IsoWeek, and compares it with the last period each rule took.
 * Periods are in UTC, so the result does not depend on the machine's time zone.
 */
#include "tools/ctl/Retention.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

namespace ctl {

namespace {

constexpr std::int64_t kDay = 86400;

// Rounds down where C++ division cuts towards zero: -1 / 86400 gives 0, this gives -1, the day
// before the epoch.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

std::tm Utc(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm fields{};
    ::gmtime_r(&t, &fields);
    return fields;
}

std::string Format(std::int64_t unixSeconds, const char* format) {
    const std::tm fields = Utc(unixSeconds);
    char text[32];
    std::strftime(text, sizeof text, format, &fields);
    return text;
}

struct Rule {
    const char* word;
    int count;
    std::string (*period)(std::int64_t);  // empty for keep-last: every entry is a period of its own
};

std::string HourOf(std::int64_t t) { return Format(t, "%Y-%m-%dT%H"); }
std::string DayOf(std::int64_t t) { return Format(t, "%Y-%m-%d"); }
std::string MonthOf(std::int64_t t) { return Format(t, "%Y-%m"); }

}  // namespace

std::string IsoWeek(std::int64_t unixSeconds) {
    const std::int64_t day = FloorDiv(unixSeconds, kDay);
    const std::int64_t weekday = ((day + 3) % 7 + 7) % 7;  // Monday 0; 1 January 1970 was a Thursday
    // 1 January 2027 is day 20819 with weekday 4, a Friday, so the Thursday is day 20818, 31
    // December 2026; its tm_yday 364 gives 364 / 7 + 1 = 53, hence 2026-W53.
    const std::int64_t thursday = day - weekday + 3;        // its year is the week's year
    const std::tm fields = Utc(thursday * kDay);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-W%02d", fields.tm_year + 1900, fields.tm_yday / 7 + 1);
    return text;
}

std::vector<RetentionDecision> ApplyRetention(std::vector<RetentionInput> entries, const RetentionPolicy& policy,
                                              std::int64_t now) {
    std::sort(entries.begin(), entries.end(), [](const RetentionInput& a, const RetentionInput& b) {
        return a.time != b.time ? a.time > b.time : a.name > b.name;
    });
    std::vector<RetentionDecision> decisions;
    decisions.reserve(entries.size());
    for (const RetentionInput& entry : entries) {
        decisions.push_back(RetentionDecision{entry.name, entry.time, policy.Empty(), {}});
    }

    // left, seen and the loops below count on four rows; keep-last is counted apart in lastLeft.
    Rule rules[] = {
        {"hourly", policy.hourly, HourOf},
        {"daily", policy.daily, DayOf},
        {"weekly", policy.weekly, IsoWeek},
        {"monthly", policy.monthly, MonthOf},
    };
    int lastLeft = policy.last;
    int left[4];
    std::optional<std::string> seen[4];
    for (int r = 0; r < 4; ++r) left[r] = rules[r].count;

    bool newestVerifiedFound = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        RetentionDecision& decision = decisions[i];
        if (entries[i].time > now) {
            decision.reasons.push_back("dated after now");
        } else {
            if (lastLeft > 0) {
                // With last = 2 the first entry gets 2 - 2 + 1 = 1, the next one 2.
                decision.reasons.push_back("last " + std::to_string(policy.last - lastLeft + 1));
                --lastLeft;
            }
            for (int r = 0; r < 4; ++r) {
                if (left[r] <= 0) continue;
                const std::string period = rules[r].period(entries[i].time);
                // Remembering one period is enough: in time order, equal periods stand together.
                if (seen[r] && *seen[r] == period) continue;  // a newer entry holds this period
                seen[r] = period;
                --left[r];
                decision.reasons.push_back(std::string(rules[r].word) + " " + period);
            }
        }
        // Outside the branch above, so an entry dated after now can take this reason too.
        if (entries[i].verified && !newestVerifiedFound) {
            newestVerifiedFound = true;
            decision.reasons.push_back("newest verified");
        }
        if (!decision.reasons.empty()) decision.keep = true;
    }
    return decisions;
}

}  // namespace ctl
