// The retention policy: each rule keeps the newest entry of each of its last
// N periods that have one, an entry kept by any rule stays, the newest
// verified entry always stays; and a nightly run over 100 simulated days
// keeps exactly the entries the policy names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/ctl/Repository.h"
#include "tools/ctl/Retention.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Turns a UTC time into seconds. A mistyped time throws and so fails the test, instead of slipping
// into the entries as a wrong number.
std::int64_t At(const char* iso) {
    const std::optional<std::int64_t> t = ctl::ParseUtc(iso);
    if (!t) throw std::runtime_error(std::string("bad time in the test: ") + iso);
    return *t;
}

// Uses the time's own text as the entry's name, so the expected lists below can be read as times.
ctl::RetentionInput Entry(const char* iso, bool verified = true) {
    return ctl::RetentionInput{iso, At(iso), verified};
}

// Names of the kept entries in the order of the decisions. Most callers compare with order, so
// they also check that decisions come newest first.
std::vector<std::string> Kept(const std::vector<ctl::RetentionDecision>& decisions) {
    std::vector<std::string> kept;
    for (const ctl::RetentionDecision& d : decisions) {
        if (d.keep) kept.push_back(d.name);
    }
    return kept;
}

// Entries that are not kept get a key too, with an empty list, so a test can look up a dropped
// entry with at(). Names must be unique, since a later one would overwrite an earlier.
std::map<std::string, std::vector<std::string>> Reasons(const std::vector<ctl::RetentionDecision>& decisions) {
    std::map<std::string, std::vector<std::string>> reasons;
    for (const ctl::RetentionDecision& d : decisions) reasons[d.name] = d.reasons;
    return reasons;
}

// An ISO week belongs to the year that holds its Thursday. Friday 2027-01-01 thus still falls in
// 2026-W53, whose Thursday is 31 December, while Monday 2024-12-30 already opens 2025-W01.
TEST(Retention, IsoWeeksAcrossYearEnds) {
    const std::pair<const char*, const char*> cases[] = {
        {"2026-12-25T15:30:00Z", "2026-W52"}, {"2026-12-28T00:00:00Z", "2026-W53"},
        {"2027-01-01T23:59:59Z", "2026-W53"}, {"2027-01-04T00:00:00Z", "2027-W01"},
        {"2021-01-03T12:00:00Z", "2020-W53"}, {"2024-12-30T00:00:00Z", "2025-W01"},
        {"2026-12-20T23:59:59Z", "2026-W51"}, {"2026-12-21T00:00:00Z", "2026-W52"},  // Sunday, then Monday
    };
    for (const auto& c : cases) EXPECT_EQ(ctl::IsoWeek(At(c.first)), c.second) << c.first;
}

TEST(Retention, EachRuleKeepsTheNewestOfItsLastPeriods) {
    // The entries are spaced so that the rules disagree: two share hour 15, four share one day,
    // and the 20th and 21st are neighbouring days in different weeks.
    const std::vector<ctl::RetentionInput> entries = {
        Entry("2026-12-25T15:30:00Z"), Entry("2026-12-25T15:10:00Z"), Entry("2026-12-25T14:50:00Z"),
        Entry("2026-12-25T09:00:00Z"), Entry("2026-12-24T23:00:00Z"), Entry("2026-12-21T01:00:00Z"),
        Entry("2026-12-20T22:00:00Z"), Entry("2026-12-13T22:00:00Z"), Entry("2026-11-30T22:00:00Z"),
        Entry("2026-10-01T00:00:00Z"),
    };
    // Half an hour after the newest entry, so no entry counts as dated after now.
    const std::int64_t now = At("2026-12-25T16:00:00Z");
    struct Case {
        const char* what;
        // The five numbers stand for last, hourly, daily, weekly and monthly, in that order; 0
        // switches a rule off.
        ctl::RetentionPolicy policy;
        std::vector<std::string> kept;  // newest first
    };
    // In the last case, last 1 keeps the 25th at 15:30, daily 2 keeps that one and the 24th, and
    // monthly 2 keeps it and 30 November. Three entries remain, since one kept by several rules is
    // listed once.
    const Case cases[] = {
        {"last 3", {3, 0, 0, 0, 0},
         {"2026-12-25T15:30:00Z", "2026-12-25T15:10:00Z", "2026-12-25T14:50:00Z"}},
        {"hourly 3: hours 15, 14 and 09", {0, 3, 0, 0, 0},
         {"2026-12-25T15:30:00Z", "2026-12-25T14:50:00Z", "2026-12-25T09:00:00Z"}},
        {"daily 3: days with entries, not calendar days", {0, 0, 3, 0, 0},
         {"2026-12-25T15:30:00Z", "2026-12-24T23:00:00Z", "2026-12-21T01:00:00Z"}},
        {"weekly 3: Monday the 21st opens a week", {0, 0, 0, 3, 0},
         {"2026-12-25T15:30:00Z", "2026-12-20T22:00:00Z", "2026-12-13T22:00:00Z"}},
        {"monthly 5: more months asked than there are", {0, 0, 0, 0, 5},
         {"2026-12-25T15:30:00Z", "2026-11-30T22:00:00Z", "2026-10-01T00:00:00Z"}},
        {"rules together: the union", {1, 0, 2, 0, 2},
         {"2026-12-25T15:30:00Z", "2026-12-24T23:00:00Z", "2026-11-30T22:00:00Z"}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(Kept(ctl::ApplyRetention(entries, c.policy, now)), ElementsAreArray(c.kept)) << c.what;
    }
}

TEST(Retention, EveryRuleThatKeepsAnEntryIsItsReason) {
    // The 24th shares its week and month with the newer 25th, so only the daily rule names it. The
    // November entry is the third day, beyond daily 2, and stays as the newest of its month.
    const std::vector<ctl::RetentionInput> entries = {
        Entry("2026-12-25T15:30:00Z"), Entry("2026-12-24T15:30:00Z"), Entry("2026-11-24T15:30:00Z")};
    const auto reasons =
        Reasons(ctl::ApplyRetention(entries, ctl::RetentionPolicy{1, 0, 2, 1, 2}, At("2026-12-26T00:00:00Z")));
    EXPECT_THAT(reasons.at("2026-12-25T15:30:00Z"),
                ElementsAre("last 1", "daily 2026-12-25", "weekly 2026-W52", "monthly 2026-12", "newest verified"));
    EXPECT_THAT(reasons.at("2026-12-24T15:30:00Z"), ElementsAre("daily 2026-12-24"));
    EXPECT_THAT(reasons.at("2026-11-24T15:30:00Z"), ElementsAre("monthly 2026-11"));
}

TEST(Retention, TheNewestVerifiedEntryAlwaysStays) {
    // The two newest failed their verification; keep-last 1 alone would
    // leave no verified backup at all.
    const std::vector<ctl::RetentionInput> entries = {Entry("2026-12-25T03:00:00Z", false),
                                                      Entry("2026-12-24T03:00:00Z", false),
                                                      Entry("2026-12-23T03:00:00Z", true),
                                                      Entry("2026-12-22T03:00:00Z", true)};
    // The last rule counts entries whether verified or not, so its single place goes to the failed
    // 25th. The 23rd is then kept in addition, and the 24th and 22nd go.
    const auto decisions =
        ctl::ApplyRetention(entries, ctl::RetentionPolicy{1, 0, 0, 0, 0}, At("2026-12-26T00:00:00Z"));
    EXPECT_THAT(Kept(decisions), ElementsAre("2026-12-25T03:00:00Z", "2026-12-23T03:00:00Z"));
    EXPECT_THAT(Reasons(decisions).at("2026-12-23T03:00:00Z"), ElementsAre("newest verified"));
    EXPECT_TRUE(Reasons(decisions).at("2026-12-22T03:00:00Z").empty());
}

// Last 1 passes over the 27th, which lies after now, and takes the 25th. The 27th still counts as
// the newest verified entry, so that reason does not fall to the 25th.
TEST(Retention, EntriesDatedAfterNowStayAndCountForNoRule) {
    const std::vector<ctl::RetentionInput> entries = {Entry("2026-12-27T03:00:00Z"), Entry("2026-12-25T03:00:00Z"),
                                                      Entry("2026-12-24T03:00:00Z")};
    const auto decisions =
        ctl::ApplyRetention(entries, ctl::RetentionPolicy{1, 0, 0, 0, 0}, At("2026-12-26T00:00:00Z"));
    EXPECT_THAT(Kept(decisions), ElementsAre("2026-12-27T03:00:00Z", "2026-12-25T03:00:00Z"));
    EXPECT_THAT(Reasons(decisions).at("2026-12-27T03:00:00Z"), ElementsAre("dated after now", "newest verified"));
    EXPECT_THAT(Reasons(decisions).at("2026-12-25T03:00:00Z"), ElementsAre("last 1"));
}

TEST(Retention, EqualTimesAreOrderedByName) {
    // All three fall on one day, so daily 1 has a single place, and the greatest name wins it.
    // They are unverified, so that the newest-verified rule cannot keep another.
    const std::vector<ctl::RetentionInput> entries = {{"b", 100, false}, {"a", 100, false}, {"c", 100, false}};
    const auto decisions = ctl::ApplyRetention(entries, ctl::RetentionPolicy{0, 0, 1, 0, 0}, 1000);
    EXPECT_THAT(Kept(decisions), ElementsAre("c"));
}

// A nightly backup at 02:00 from 17 September to Friday 25 December 2026,
// each night followed by forget with keep-daily 7, keep-weekly 4 and
// keep-monthly 3.
TEST(Retention, ANightlyRunOverOneHundredDaysKeepsWhatThePolicySays) {
    const std::int64_t first = At("2026-09-17T02:00:00Z");
    const ctl::RetentionPolicy policy{0, 0, 7, 4, 3};
    std::vector<ctl::RetentionInput> repository;
    // Night 0 is 17 September and night 99 is 25 December: 13 nights to the end of September, then
    // 31, 30 and 25.
    for (int night = 0; night < 100; ++night) {
        const std::int64_t t = first + night * 86400;
        repository.push_back(ctl::RetentionInput{ctl::CompactUtc(t), t, true});
        std::vector<ctl::RetentionInput> kept;
        // Now is ten minutes after the night's entry, so that the entry is not taken as dated
        // after now.
        for (const ctl::RetentionDecision& d : ctl::ApplyRetention(repository, policy, t + 600)) {
            if (d.keep) kept.push_back(ctl::RetentionInput{d.name, d.time, true});
        }
        // Only the survivors go into the next night. An entry dropped too early could not come
        // back, so 31 October must be kept every night from its own to the last.
        repository = kept;
    }
    std::vector<std::string> names;
    for (const ctl::RetentionInput& entry : repository) names.push_back(entry.name);
    // Eleven entries: seven daily, two more weekly and two more monthly. Weekly 4 also covers the
    // weeks of the 25th and the 20th, and monthly 3 covers December, but the daily rule already
    // holds those entries.
    EXPECT_THAT(names, UnorderedElementsAreArray({
                           // the last 7 days
                           "20261225T020000Z", "20261224T020000Z", "20261223T020000Z", "20261222T020000Z",
                           "20261221T020000Z", "20261220T020000Z", "20261219T020000Z",
                           // the Sundays closing the weeks before (the week of the 14th: the 20th)
                           "20261213T020000Z", "20261206T020000Z",
                           // the last days of November and October
                           "20261130T020000Z", "20261031T020000Z",
                       }));
}

}  // namespace
