// The nightly run as contrib/systemd's service describes it (its ExecStart:
// backup --repo with --metrics-file; then its ExecStartPost: forget with its
// policy), night after night over simulated days. Each night the backup is
// real; its entry is then dated on the simulated night, named as a backup
// taken then names it, and forget is told the simulated time with --now.
// After every night the entries kept are exactly those that the policy,
// worked out here on its own from the nights so far, keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/DrillFixture.h"
#include "tools/ctl/Repository.h"

namespace e2e {
namespace {

using nlohmann::json;

// The command line of the service's line KEY= (ExecStart, ExecStartPost),
// with the program and the settings of /etc/default/dbbackup put in.
std::vector<std::string> UnitCommand(const std::string& key, const std::map<std::string, std::string>& settings) {
    std::ifstream unit(std::string(DBBACKUP_SOURCE_DIR) + "/contrib/systemd/dbbackup-nightly.service.in");
    EXPECT_TRUE(unit) << "no service unit";
    std::string line;
    while (std::getline(unit, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::istringstream words(line.substr(key.size() + 1));
        std::vector<std::string> args;
        for (std::string word; words >> word;) {
            if (word == "@DBBACKUP_UNIT_BINDIR@/dbbackupctl") continue;  // the program itself
            for (const auto& setting : settings) {
                const std::string name = "${" + setting.first + "}";
                for (std::size_t at = word.find(name); at != std::string::npos; at = word.find(name)) {
                    word.replace(at, name.size(), setting.second);
                }
            }
            EXPECT_EQ(word.find("${"), std::string::npos) << "a setting the test does not give: " << word;
            args.push_back(word);
        }
        return args;
    }
    ADD_FAILURE() << "the service has no " << key;
    return {};
}

std::string Utc(std::int64_t t, const char* format) {
    const std::time_t time = static_cast<std::time_t>(t);
    std::tm fields{};
    ::gmtime_r(&time, &fields);
    char text[64];
    std::strftime(text, sizeof text, format, &fields);
    return text;
}

// The policy's rules as the service's forget gives them, and which of the
// nights' times they keep at now: each rule keeps the newest time of each of
// its last N periods that have one; the newest time stays in any case (every
// entry here is verified). Worked out with strftime's periods (%G-W%V for ISO
// weeks), not with the program's code.
struct Policy {
    std::map<std::string, int> rules;  // "--keep-daily" -> 7

    std::set<std::int64_t> Keeps(std::vector<std::int64_t> times) const {
        static const std::map<std::string, const char*> kPeriods = {{"--keep-last", nullptr},
                                                                    {"--keep-hourly", "%Y-%m-%dT%H"},
                                                                    {"--keep-daily", "%Y-%m-%d"},
                                                                    {"--keep-weekly", "%G-W%V"},
                                                                    {"--keep-monthly", "%Y-%m"}};
        std::sort(times.rbegin(), times.rend());
        std::set<std::int64_t> kept;
        if (!times.empty()) kept.insert(times.front());
        for (const auto& rule : rules) {
            const char* period = kPeriods.at(rule.first);
            std::set<std::string> seen;
            for (const std::int64_t t : times) {
                const std::string key = period ? Utc(t, period) : std::to_string(t);
                if (seen.count(key) != 0) continue;
                if (static_cast<int>(seen.size()) == rule.second) break;
                seen.insert(key);
                kept.insert(t);
            }
        }
        return kept;
    }
};

std::optional<double> Sample(const std::string& metrics, const std::string& series) {
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    return std::nullopt;
}

class NightlyRun : public DrillFixture {
protected:
    std::string Repo() const { return m_dir.File("repo"); }
    std::string Metrics() const { return m_dir.File("prom/dbbackup.prom"); }

    void SetUp() override {
        DrillFixture::SetUp();
        ASSERT_EQ(::mkdir(Repo().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(m_dir.File("prom").c_str(), 0755), 0);
    }
};

// From Monday 26 October 2026 to Sunday 10 January 2027 (across a month's
// end, a year's end and ISO week 53 of 2026); the machine is off on 14 and 15
// November and makes the run up when it boots on the 16th at 08:05.
TEST_F(NightlyRun, KeepsExactlyWhatThePolicySaysNightAfterNight) {
    StartHost({"alpha", 101, 1});
    testsupport::WriteWholeFile(m_dir.File("hosts"), "alpha=" + Socket("alpha") + "\n");
    m_env["DBBACKUPCTL_HOSTS"] = m_dir.File("hosts");
    const std::map<std::string, std::string> settings = {
        {"DBBACKUP_DB", Db()}, {"DBBACKUP_REPO", Repo()}, {"DBBACKUP_METRICS_FILE", Metrics()}};
    const std::vector<std::string> backup = UnitCommand("ExecStart", settings);
    const std::vector<std::string> forget = UnitCommand("ExecStartPost", settings);
    ASSERT_FALSE(backup.empty() || forget.empty());
    ASSERT_EQ(backup[0], "backup");
    ASSERT_EQ(forget[0], "forget");
    Policy policy;
    for (std::size_t i = 1; i + 1 < forget.size(); ++i) {
        if (forget[i].rfind("--keep-", 0) == 0) policy.rules[forget[i]] = std::stoi(forget[i + 1]);
    }
    ASSERT_FALSE(policy.rules.empty()) << "the service's forget keeps by no rule";

    const std::int64_t first = *ctl::ParseUtc("2026-10-26T00:00:00Z");
    const std::int64_t last = *ctl::ParseUtc("2027-01-10T00:00:00Z");
    std::vector<std::int64_t> nights;          // every simulated backup's time so far
    std::map<std::int64_t, std::string> named;  // its entry's name
    for (std::int64_t day = first; day <= last; day += 86400) {
        const std::string date = Utc(day, "%Y-%m-%d");
        if (date == "2026-11-14" || date == "2026-11-15") continue;
        // The timer's 02:30, late by up to 15 minutes; the boot's 08:05.
        const std::int64_t at =
            date == "2026-11-16" ? day + 8 * 3600 + 5 * 60 : day + 2 * 3600 + 30 * 60 + (nights.size() * 7 % 15) * 60;
        SCOPED_TRACE(Utc(at, "%Y-%m-%dT%H:%M:%SZ"));

        std::set<std::string> before;
        for (const ctl::EntryInfo& entry : ctl::ReadEntries(Repo())) before.insert(entry.name);
        const CtlResult taken = RunCtl(backup, "backup");
        ASSERT_EQ(taken.code, 0) << taken.out << taken.err;
        // The night's entry, dated on the simulated night as a backup taken
        // then is named: its time, then its backup id as it was.
        std::string made;
        for (const ctl::EntryInfo& entry : ctl::ReadEntries(Repo())) {
            if (before.count(entry.name) == 0) made = entry.name;
        }
        ASSERT_FALSE(made.empty()) << "the backup made no entry";
        const std::string name = ctl::CompactUtc(at) + made.substr(16);
        ASSERT_EQ(::rename((Repo() + "/" + made).c_str(), (Repo() + "/" + name).c_str()), 0) << made;
        nights.push_back(at);
        named[at] = name;

        const std::string metrics = testsupport::ReadWholeFile(Metrics());
        EXPECT_EQ(Sample(metrics, "dbbackup_last_run_success{command=\"backup\"}"), 1.0) << metrics;
        EXPECT_GT(Sample(metrics, "dbbackup_backup_size_bytes{command=\"backup\"}").value_or(0), 0) << metrics;

        std::vector<std::string> forgetNow = forget;
        forgetNow.insert(forgetNow.end(), {"--now", ctl::IsoUtc(at + 120)});
        const CtlResult forgot = RunCtl(forgetNow, "forget");
        ASSERT_EQ(forgot.code, 0) << forgot.out << forgot.err;

        std::set<std::string> expected;
        for (const std::int64_t t : policy.Keeps(nights)) expected.insert(named[t]);
        std::set<std::string> kept;
        bool newestVerified = false;
        for (const ctl::EntryInfo& entry : ctl::ReadEntries(Repo())) {
            EXPECT_EQ(entry.state, ctl::EntryState::Ok) << entry.name;
            kept.insert(entry.name);
            if (entry.name == name) newestVerified = entry.verified;
        }
        ASSERT_EQ(kept, expected) << forgot.out;
        EXPECT_TRUE(newestVerified) << "the night's entry, the newest verified one, went or is not verified";
    }

    // On the last night, worked out by hand for the service's policy (7
    // days, 4 ISO weeks, 6 months): the last 7 days; the newest of weeks
    // 2026-W53, W52 and W51; the newest of December, November and October.
    if (policy.rules == std::map<std::string, int>{{"--keep-daily", 7}, {"--keep-weekly", 4}, {"--keep-monthly", 6}}) {
        std::vector<std::string> days;
        for (const ctl::EntryInfo& entry : ctl::ReadEntries(Repo())) days.push_back(entry.name.substr(0, 8));
        EXPECT_THAT(days, ::testing::ElementsAre("20261031", "20261130", "20261220", "20261227", "20261231",
                                                 "20270103", "20270104", "20270105", "20270106", "20270107",
                                                 "20270108", "20270109", "20270110"));
    }
}

}  // namespace
}  // namespace e2e
