#pragma once
// Which entries of a repository a retention policy keeps.
//
// The policy operators know from other backup tools: the entries are taken
// newest first; --keep-last N keeps the N newest; each of hourly, daily,
// weekly and monthly N keeps the newest entry of each of the last N periods
// that have an entry (hours, days, ISO weeks, months, all in UTC). An entry
// that any rule keeps stays, and every rule that keeps it is its reason.
// Besides the rules:
//   - the newest verified entry always stays ("newest verified"), whatever
//     the rules say;
//   - an entry dated after "now" stays ("dated after now": the clock that
//     dated it or the one asked disagrees) and counts for no rule.
#include <cstdint>
#include <string>
#include <vector>

namespace ctl {

struct RetentionPolicy {
    int last = 0;
    int hourly = 0;
    int daily = 0;
    int weekly = 0;
    int monthly = 0;

    bool Empty() const { return last == 0 && hourly == 0 && daily == 0 && weekly == 0 && monthly == 0; }
};

struct RetentionInput {
    std::string name;       // tells entries apart; ties of time are broken by it
    std::int64_t time = 0;  // Unix seconds
    bool verified = false;
};

struct RetentionDecision {
    std::string name;
    std::int64_t time = 0;
    bool keep = false;
    // Why it stays, one per rule: "last 2", "hourly 2026-12-25T15",
    // "daily 2026-12-25", "weekly 2026-W52", "monthly 2026-12",
    // "newest verified", "dated after now". Empty when it goes.
    std::vector<std::string> reasons;
};

// "2026-W52" for the Unix time: the ISO 8601 week (weeks start on Monday;
// week 1 holds the year's first Thursday), UTC.
std::string IsoWeek(std::int64_t unixSeconds);

// The decision for every entry, newest first. An empty policy keeps
// everything (callers refuse it before asking).
std::vector<RetentionDecision> ApplyRetention(std::vector<RetentionInput> entries, const RetentionPolicy& policy,
                                              std::int64_t now);

}  // namespace ctl
