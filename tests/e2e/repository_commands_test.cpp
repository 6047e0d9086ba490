// list and forget on a repository of backups that the test makes itself,
// run as the real dbbackupctl: every name listed, forget's dry run and its
// reasons, the writers' lock, usage errors, and a nightly backup and forget
// over 100 simulated days.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "e2e/Process.h"
#include "support/RepoEntries.h"
#include "support/ScratchDir.h"
#include "tools/common/Sqlite.h"
#include "tools/ctl/Manifest.h"
#include "tools/ctl/Repository.h"

namespace e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using nlohmann::json;
using testsupport::EntrySpec;

// Builds repositories in the test's own process and runs dbbackupctl on them as a child process.
// Make adds an entry under the repository lock, Ctl runs one command and collects its exit code
// and output, and Names reads the entries back through the library. What the program says can so
// be held against what is really left in the directory. The lock ties the two sides together: the
// test must let go of it before a forget that is meant to remove something.
struct CtlRun {
    int code = -1;
    std::string out;
    std::string err;
};

// The output goes to a scratch directory of its own. The repository is a directory where list
// reports every name, so capture files written there would turn up in the results.
CtlRun Ctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    testsupport::ScratchDir dir;
    Process process(DBBACKUPCTL_BIN, args, dir.File("out"), dir.File("err"), env);
    CtlRun run;
    // The program has to end before its output is read, or the text could be cut short.
    run.code = process.Wait(std::chrono::seconds(60));
    run.out = testsupport::ReadWholeFile(dir.File("out"));
    run.err = testsupport::ReadWholeFile(dir.File("err"));
    return run;
}

// Gives seconds, which the nightly test counts on when it adds 86400 for a day. The optional is
// not checked, so pass only well-formed UTC times such as 2026-12-23T02:00:00Z.
std::int64_t At(const char* iso) {
    return *ctl::ParseUtc(iso);
}

// Damaged entries are included, so a test can see that forget left one in place.
std::vector<std::string> Names(const std::string& repo) {
    std::vector<std::string> names;
    for (const ctl::EntryInfo& entry : ctl::ReadEntries(repo)) names.push_back(entry.name);
    return names;
}

class RepositoryCommands : public ::testing::Test {
protected:
    std::string Repo() const { return m_dir.Path(); }
    // The lock lasts for this one call and is free again on return, so a command started next can
    // take it. Do not call this while the test itself holds a RepositoryLock.
    std::string Make(const EntrySpec& want) {
        ctl::RepositoryLock lock(Repo());
        return testsupport::MakeEntry(lock, want);
    }

    testsupport::ScratchDir m_dir;
};

// An SQLite entry as a backup into the repository leaves it: a real
// database with its manifest.
void FillSqliteEntry(const std::string& repo, const std::string& name) {
    // The files that MakeEntry left are deleted first, so that SQLite starts a new database here
    // and CREATE TABLE does not meet foreign content.
    const std::string path = repo + "/" + name + "/" + ctl::kSqliteBackupName;
    ::unlink(path.c_str());
    ::unlink(ctl::ManifestPath(path).c_str());
    {
        // The inner block closes the database before the manifest is written; the manifest must
        // describe the file in its final state.
        tools::SqliteDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
        db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
    }
    // Has to come last, since the manifest records the file's hash and its row counts, here 3 rows
    // in t.
    ctl::WriteManifest(path, json{{"result", "ok"}}, ctl::CountTableRows(path));
}

TEST_F(RepositoryCommands, VerifyRepoChecksEveryEntryAndFailsTheBadOnes) {
    const std::string altered = Make(EntrySpec{At("2026-12-23T02:00:00Z"), "db1/9/aa"});
    FillSqliteEntry(Repo(), altered);
    {
        // One byte of a page changed after the manifest was written.
        tools::SqliteDb db(Repo() + "/" + altered + "/backup.db", SQLITE_OPEN_READWRITE, 1000);
        // Changes a value but not the number of rows, which stays 3, so the hash is what has to
        // give the entry away.
        db.Exec("UPDATE t SET x = 9 WHERE x = 1;");
    }
    const std::string damaged = Make(EntrySpec{At("2026-12-24T02:00:00Z"), "db1/10/bb"});
    ::unlink((Repo() + "/" + damaged + "/report.json").c_str());
    const std::string good = Make(EntrySpec{At("2026-12-25T02:00:00Z"), "db1/11/cc"});
    FillSqliteEntry(Repo(), good);
    testsupport::WriteWholeFile(Repo() + "/README", "not a backup");

    const CtlRun text = Ctl({"verify", "--repo", Repo()});
    EXPECT_EQ(text.code, 1) << text.out << text.err;
    // [^\n]* keeps the match within one line, so the reason must stand beside this entry and not
    // beside another.
    EXPECT_THAT(text.out, ContainsRegex(altered + " sqlite NOT verified;[^\n]*SHA-256"));
    // The kind may be a word or a question mark, because this entry has lost its report.
    EXPECT_THAT(text.out, ContainsRegex(damaged + " [a-z?]+ NOT verified;[^\n]*report"));
    EXPECT_THAT(text.out, HasSubstr(good + " sqlite verified\n"));
    EXPECT_THAT(text.out, Not(HasSubstr("README")));

    // The same check with the repository named by the environment and not by --repo.
    const CtlRun array = Ctl({"verify", "--json"}, {{"DBBACKUPCTL_REPO", Repo()}});
    EXPECT_EQ(array.code, 1) << array.err;
    const json parsed = json::parse(array.out);
    ASSERT_TRUE(parsed.is_array());
    std::map<std::string, bool> okByEntry;
    for (const json& entry : parsed) okByEntry[entry.at("entry").get<std::string>()] = entry.at("ok").get<bool>();
    // Comparing the whole map also shows that nothing else was reported: README has no place in
    // it.
    EXPECT_EQ(okByEntry, (std::map<std::string, bool>{{altered, false}, {damaged, false}, {good, true}}));

    // Only the newest, which is whole.
    const CtlRun latest = Ctl({"verify", "--repo", Repo(), "--latest", "--json"});
    // Exit code 0 although two older entries are bad: --latest looks at the newest alone. The
    // result is still an array, with one element.
    EXPECT_EQ(latest.code, 0) << latest.out << latest.err;
    const json one = json::parse(latest.out);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].at("entry"), good);
    EXPECT_EQ(one[0].at("backup"), Repo() + "/" + good + "/backup.db");
}

TEST_F(RepositoryCommands, VerifyUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"verify"}, "missing argument BACKUP"},
        {{"verify", "--repo", Repo(), "x.db"}, "not both"},
        {{"verify", "x.db", "--latest"}, "--latest needs --repo"},
        {{"verify", "x.db", "--verify=copy"}, "--verify takes restore"},
    };
    for (const Case& c : cases) {
        // An empty value names no repository, so one set in the shell that runs the tests cannot
        // stand in for the missing argument.
        const CtlRun run = Ctl(c.args, {{"DBBACKUPCTL_REPO", ""}});
        // 2 marks a faulty command line; an entry that fails its check gives 1.
        EXPECT_EQ(run.code, 2) << c.message;
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
}

TEST_F(RepositoryCommands, ListShowsEveryEntryAndEveryOtherName) {
    // The last three values are kind, verified and hosts. They come back in the line that list
    // prints: sqlite, verified, h1,h2.
    const std::string sqlite = Make(EntrySpec{At("2026-12-24T02:00:00Z"), "db1/10/aa", "sqlite", true, {"h1", "h2"}});
    const std::string pg = Make(EntrySpec{At("2026-12-25T02:00:00Z"), "db1/11/bb", "postgresql", false, {"h3"}});
    const std::string damaged = Make(EntrySpec{At("2026-12-25T03:00:00Z"), "db1/12/cc"});
    ::unlink((Repo() + "/" + damaged + "/report.json").c_str());
    testsupport::WriteWholeFile(Repo() + "/README", "not a backup");

    // DBBACKUPCTL_REPO stands in for --repo.
    const CtlRun text = Ctl({"list"}, {{"DBBACKUPCTL_REPO", Repo()}});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("2026-12-24T02:00:00Z  sqlite"));
    // 4.0 KiB are the 4096 bytes that size_bytes gives in the JSON below: 4096 / 1024 = 4.0.
    EXPECT_THAT(text.out,
                ContainsRegex("2026-12-24T02:00:00Z  sqlite +4.0 KiB  held 7 ms +verified +db1/10/aa  hosts h1,h2\n"));
    EXPECT_THAT(text.out, HasSubstr("2026-12-25T02:00:00Z  postgresql"));
    EXPECT_THAT(text.out, ContainsRegex("postgresql +5 B  held 7 ms +NOT verified  db1/11/bb  hosts h3\n"));
    EXPECT_THAT(text.out, HasSubstr("held 7 ms"));
    EXPECT_THAT(text.out, HasSubstr(damaged + "  DAMAGED: no report"));
    EXPECT_THAT(text.out, HasSubstr("README  FOREIGN: "));

    const CtlRun asJson = Ctl({"list", "--repo", Repo(), "--json"});
    ASSERT_EQ(asJson.code, 0) << asJson.err;
    const json list = json::parse(asJson.out);
    ASSERT_TRUE(list.is_array());
    // Three entries, one of them damaged, and the README make 4: list leaves out no name, whatever
    // its state.
    ASSERT_EQ(list.size(), 4u);  // sorted by name: README first
    std::map<std::string, json> byName;
    // Looked up by name, so the checks that follow do not depend on the order of the array.
    for (const json& entry : list) byName[entry["name"]] = entry;
    EXPECT_EQ(byName.at(sqlite)["state"], "ok");
    EXPECT_EQ(byName.at(sqlite)["kind"], "sqlite");
    EXPECT_EQ(byName.at(sqlite)["size_bytes"], 4096);
    EXPECT_EQ(byName.at(sqlite)["verified"], true);
    EXPECT_EQ(byName.at(sqlite)["backup_id"], "db1/10/aa");
    EXPECT_EQ(byName.at(pg)["kind"], "postgresql");
    EXPECT_EQ(byName.at(pg)["verified"], false);
    EXPECT_EQ(byName.at(damaged)["state"], "damaged");
    EXPECT_EQ(byName.at("README")["state"], "foreign");
}

TEST_F(RepositoryCommands, ADryRunRemovesNothingAndTellsWhyEachEntryStays) {
    const std::string oldest = Make(EntrySpec{At("2026-12-23T02:00:00Z"), "a"});
    const std::string middle = Make(EntrySpec{At("2026-12-24T02:00:00Z"), "b"});
    // The newest whole entry is made unverified on purpose. --keep-last 1 keeps it, and the entry
    // before it must then stay for a reason of its own, as the newest verified one.
    const std::string newest = Make(EntrySpec{At("2026-12-25T02:00:00Z"), "c", "sqlite", false});
    const std::string broken = Make(EntrySpec{At("2026-12-25T03:00:00Z"), "d"});
    // Makes the entry damaged. It is the latest by time, yet it must not use up the one place that
    // --keep-last 1 gives.
    testsupport::WriteWholeFile(Repo() + "/" + broken + "/report.json", "not json");
    const std::vector<std::string> before = Names(Repo());

    // A fixed --now keeps the result independent of the day on which the test runs. The dry and
    // the real run share these arguments.
    const std::vector<std::string> forget = {"forget", "--repo", Repo(), "--keep-last", "1",
                                             "--now", "2026-12-25T12:00:00Z"};
    std::vector<std::string> dry = forget;
    dry.push_back("--dry-run");
    const CtlRun text = Ctl(dry);
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("keep    " + newest + "  (last 1)"));
    EXPECT_THAT(text.out, HasSubstr("keep    " + middle + "  (newest verified)"));
    EXPECT_THAT(text.out, HasSubstr("would remove  " + oldest));
    EXPECT_THAT(text.out, HasSubstr("left alone  " + broken + "  DAMAGED"));
    EXPECT_EQ(Names(Repo()), before);

    dry.push_back("--json");
    const CtlRun asJson = Ctl(dry);
    ASSERT_EQ(asJson.code, 0) << asJson.err;
    const json report = json::parse(asJson.out);
    EXPECT_EQ(report["dry_run"], true);
    EXPECT_EQ(report["now"], "2026-12-25T12:00:00Z");
    // The four entries divide into 1 to remove, 2 to keep and 1 left alone.
    ASSERT_EQ(report["remove"].size(), 1u);
    EXPECT_EQ(report["remove"][0]["name"], oldest);
    // A dry run lists the entry under "remove" but must say that it is still there.
    EXPECT_EQ(report["remove"][0]["removed"], false);
    ASSERT_EQ(report["keep"].size(), 2u);
    EXPECT_EQ(report["keep"][1]["reasons"], json::array({"newest verified"}));
    EXPECT_EQ(report["left_alone"][0]["name"], broken);
    EXPECT_EQ(Names(Repo()), before);

    const CtlRun real = Ctl(forget);
    ASSERT_EQ(real.code, 0) << real.err;
    EXPECT_THAT(real.out, HasSubstr("removed " + oldest));
    // Exactly the oldest is gone, as the dry run foretold; the damaged entry stays because forget
    // does not judge it.
    EXPECT_THAT(Names(Repo()), UnorderedElementsAreArray({middle, newest, broken}));
}

TEST_F(RepositoryCommands, ForgetRemovesNothingWhileAnotherWriterHoldsTheLock) {
    Make(EntrySpec{At("2026-12-23T02:00:00Z"), "a"});
    Make(EntrySpec{At("2026-12-24T02:00:00Z"), "b"});
    const std::vector<std::string> before = Names(Repo());
    // Held to the end of the test. The entries are made before this line because Make takes the
    // same lock itself.
    ctl::RepositoryLock writer(Repo());
    for (const bool asJson : {false, true}) {
        // With two entries and --keep-last 1 there is one to remove, so the unchanged names below
        // are due to the lock and not to a lack of work.
        std::vector<std::string> args = {"forget", "--repo", Repo(), "--keep-last", "1"};
        if (asJson) args.push_back("--json");
        const CtlRun run = Ctl(args);
        // A busy repository has its own exit code, 4, apart from 1 for a failure and 2 for a
        // faulty command line.
        EXPECT_EQ(run.code, 4) << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr("busy"));
        if (asJson) {
            EXPECT_EQ(json::parse(run.out)["exit_code"], 4);
        }
        EXPECT_EQ(Names(Repo()), before);
    }
    // A dry run takes no lock: it still tells.
    const CtlRun dry = Ctl({"forget", "--repo", Repo(), "--keep-last", "1", "--dry-run"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("would remove"));
}

TEST_F(RepositoryCommands, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // A rule of 0 counts as no rule, so it gets the same message as a command without any, while
    // -1 is refused as a value.
    const Case cases[] = {
        {{"forget", "--repo", Repo()}, "no rule given"},
        {{"forget", "--repo", Repo(), "--keep-daily", "0"}, "no rule given"},
        {{"forget", "--repo", Repo(), "--keep-daily", "-1"}, "--keep-daily"},
        {{"forget", "--repo", Repo(), "--keep-last", "2", "--now", "yesterday"}, "--now yesterday"},
        {{"forget", "--keep-last", "2"}, "missing --repo"},
        {{"list"}, "missing --repo"},
    };
    for (const Case& c : cases) {
        const CtlRun run = Ctl(c.args, {{"DBBACKUPCTL_REPO", ""}});
        EXPECT_EQ(run.code, 2) << c.message << ": " << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
    const CtlRun missing = Ctl({"list", "--repo", Repo() + "/nowhere"});
    // 1 and not 2: the command line is in order, but the directory it names does not exist.
    EXPECT_EQ(missing.code, 1);
    EXPECT_THAT(missing.err, HasSubstr("nowhere"));
}

// A nightly backup at 02:00 into the repository, followed by forget with
// the time of that night, from 17 September to Friday 25 December 2026.
TEST_F(RepositoryCommands, ANightlyBackupAndForgetOverOneHundredDaysKeepsWhatThePolicySays) {
    // The last night is first + 99 * 86400 s: 13 days to 30 September, then 31, 30 and 25 more,
    // which is 25 December.
    const std::int64_t first = At("2026-09-17T02:00:00Z");
    for (int night = 0; night < 100; ++night) {
        const std::int64_t t = first + night * 86400;
        Make(EntrySpec{t, "nightly"});
        // forget runs after each night and not once at the end. An entry removed early cannot come
        // back, so the rules must spare in time what a later night still needs. --now is ten
        // minutes after the backup.
        const CtlRun run = Ctl({"forget", "--repo", Repo(), "--keep-daily", "7", "--keep-weekly", "4",
                             "--keep-monthly", "3", "--now", ctl::IsoUtc(t + 600)});
        ASSERT_EQ(run.code, 0) << "night " << night << ": " << run.err;
    }
    std::vector<std::string> expected;
    // Daily keeps the 7 nights from 19 to 25 December. Weekly keeps the newest of 4 weeks that end
    // on Sunday: 25, 20, 13 and 6 December, of which the first two are kept already. Monthly keeps
    // the newest of 3 months: 25 December, 30 November and 31 October. Together that is 7 + 2 + 2
    // = 11 entries.
    for (const char* day : {"20261225", "20261224", "20261223", "20261222", "20261221", "20261220", "20261219",
                            "20261213", "20261206", "20261130", "20261031"}) {
        expected.push_back(std::string(day) + "T020000Z-nightly");
    }
    EXPECT_THAT(Names(Repo()), UnorderedElementsAreArray(expected));
}

}  // namespace
}  // namespace e2e
