// The repository of backups: entry names, the one writer's lock, entries
// that appear whole or not at all, and the reading of every name in it,
// damaged and foreign ones included, and what writers that ended left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/RepoEntries.h"
#include "support/ScratchDir.h"
#include "tools/ctl/Repository.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::EntrySpec;

// Follows entries in a real directory from their naming to their removal. Changes go through a
// RepositoryLock: NewEntry builds an entry under a temporary name, Commit gives it its final one,
// and RemoveEntry and RemoveLeftovers take the lock as an argument. ReadEntries needs just the
// path and gives each listed name a state together with the problems found. Tests that hold the
// lock for their whole length declare it after the ScratchDir, so it is destroyed before the
// directory object.
constexpr std::int64_t kChristmas = 1798212600;  // 2026-12-25T15:30:00Z

TEST(RepositoryNames, TimesAndIdsAsTheNameCarriesThem) {
    EXPECT_EQ(ctl::IsoUtc(kChristmas), "2026-12-25T15:30:00Z");
    // Slashes in the id become underscores, so the name stays a single path component.
    EXPECT_EQ(ctl::EntryName(kChristmas, "db1/4242/00ff00ffabcdabcd"), "20261225T153000Z-db1_4242_00ff00ffabcdabcd");
    // An empty id becomes "_", so something still follows the dash after the time.
    EXPECT_EQ(ctl::EntryName(0, ""), "19700101T000000Z-_");
    // Names of later backups sort later, across a year's end.
    EXPECT_LT(ctl::EntryName(kChristmas, "z"), ctl::EntryName(kChristmas + 7 * 86400, "a"));

    struct Case {
        const char* text;
        bool valid;
        std::int64_t time;
    };
    // Two spellings are accepted, the compact one used in entry names and the one IsoUtc writes.
    // Impossible dates are refused rather than carried over into the next month.
    const Case cases[] = {
        {"20261225T153000Z", true, kChristmas},
        {"2026-12-25T15:30:00Z", true, kChristmas},
        {"2024-02-29T00:00:00Z", true, 1709164800},
        {"2026-02-29T00:00:00Z", false, 0},  // not a leap year
        {"2026-11-31T00:00:00Z", false, 0},
        {"2026-12-25T24:00:00Z", false, 0},
        {"2026-12-25 15:30:00Z", false, 0},
        {"2026-12-25T15:30:00", false, 0},  // the zone must be given
        {"1798212600", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        const std::optional<std::int64_t> parsed = ctl::ParseUtc(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        // The optional is read only when it holds a value, so a row that is wrongly refused fails
        // the check above without an invalid access. The 0 in the refused rows is never compared.
        if (c.valid && parsed) {
            EXPECT_EQ(*parsed, c.time) << c.text;
        }
    }
}

TEST(RepositoryLock, ASecondWriterIsRefusedAtOnceUntilTheFirstEnds) {
    testsupport::ScratchDir dir;
    // Held in an optional so that reset() below can release the lock at a chosen point, in the
    // middle of the test.
    std::optional<ctl::RepositoryLock> first(std::in_place, dir.Path());
    // From another thread, as another writer of the same process would be:
    // flock holds per open file, so this is the same refusal another
    // process gets.
    std::string refusal;
    // Only RepositoryBusy is caught; any other exception would leave the thread function and end
    // the whole program through std::terminate. The string needs no mutex, because it is read only
    // after join().
    std::thread other([&] {
        try {
            ctl::RepositoryLock second(dir.Path());
        } catch (const ctl::RepositoryBusy& e) {
            refusal = e.what();
        }
    });
    other.join();
    EXPECT_THAT(refusal, HasSubstr("busy"));
    EXPECT_THAT(refusal, HasSubstr(dir.Path() + "/.lock"));
    first.reset();
    // The lock declared inside the macro ends with the macro's own block, so it is taken and
    // released at once.
    EXPECT_NO_THROW(ctl::RepositoryLock again(dir.Path()));
}

TEST(RepositoryLock, ARepositoryThatIsNotADirectoryIsAnError) {
    testsupport::ScratchDir dir;
    testsupport::WriteWholeFile(dir.File("file"), "x");
    // Both refusals are RepositoryError; the type for a held lock, RepositoryBusy, is for a writer
    // that may try again later.
    EXPECT_THROW(ctl::RepositoryLock(dir.File("missing")), ctl::RepositoryError);
    EXPECT_THROW(ctl::RepositoryLock(dir.File("file")), ctl::RepositoryError);
}

TEST(RepositoryEntries, AnEntryIsSeenOnlyOnceItIsWhole) {
    testsupport::ScratchDir dir;
    ctl::RepositoryLock lock(dir.Path());
    std::string path;
    {
        // The NewEntry ends with this inner scope, after Commit. The reads that follow therefore
        // also show that its destructor leaves a committed entry in place.
        ctl::NewEntry entry(lock, kChristmas, "db1/1/aa");
        testsupport::WriteWholeFile(entry.Path() + "/" + ctl::kSqliteBackupName, "x");
        // Reading takes only the path, so it works while the writer holds the lock, and it shows
        // the entry as Unfinished instead of hiding it.
        std::vector<ctl::EntryInfo> during = ctl::ReadEntries(dir.Path());
        ASSERT_EQ(during.size(), 1u);
        EXPECT_EQ(during[0].state, ctl::EntryState::Unfinished);
        testsupport::WriteWholeFile(entry.Path() + "/" + ctl::kSqliteBackupName + ".manifest.json", "{}");
        // The report has to carry the same id as the entry's name, or the entry would be read as
        // Damaged after the commit.
        testsupport::WriteWholeFile(entry.Path() + "/" + ctl::kReportName,
                                    testsupport::EntryReport(EntrySpec{kChristmas, "db1/1/aa"}).dump());
        path = entry.Commit();
    }
    EXPECT_EQ(path, dir.Path() + "/20261225T153000Z-db1_1_aa");
    const std::vector<ctl::EntryInfo> after = ctl::ReadEntries(dir.Path());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].state, ctl::EntryState::Ok) << ::testing::PrintToString(after[0].problems);
    // The same name again is refused; the first entry stays as it was.
    EXPECT_THROW(ctl::NewEntry(lock, kChristmas, "db1/1/aa"), ctl::RepositoryError);
}

TEST(RepositoryEntries, AnEntryNeverCommittedLeavesNothing) {
    testsupport::ScratchDir dir;
    ctl::RepositoryLock lock(dir.Path());
    {
        // Commit is never called, so the destructor removes the directory together with the file
        // already written into it.
        ctl::NewEntry entry(lock, kChristmas, "abandoned");
        testsupport::WriteWholeFile(entry.Path() + "/" + ctl::kSqliteBackupName, "x");
    }
    EXPECT_TRUE(ctl::ReadEntries(dir.Path()).empty());
}

TEST(RepositoryEntries, EachEntryTellsWhatItHolds) {
    testsupport::ScratchDir dir;
    ctl::RepositoryLock lock(dir.Path());
    testsupport::MakeEntry(lock, EntrySpec{kChristmas, "db1/1/aa", "sqlite", true, {"h1", "h2"}});
    testsupport::MakeEntry(lock, EntrySpec{kChristmas + 60, "db1/2/bb", "postgresql", false, {"h3"}});
    const std::vector<ctl::EntryInfo> entries = ctl::ReadEntries(dir.Path());
    // The indices below rely on the earlier entry coming first. The assertion on the size stops
    // the test before it could index past the end.
    ASSERT_EQ(entries.size(), 2u);

    EXPECT_EQ(entries[0].state, ctl::EntryState::Ok);
    EXPECT_EQ(entries[0].time, kChristmas);
    EXPECT_EQ(entries[0].backupId, "db1/1/aa");
    EXPECT_EQ(entries[0].kind, "sqlite");
    // The size of 4096 bytes and the hold of 7 ms are not given in this test; they come from the
    // support code behind MakeEntry.
    EXPECT_EQ(entries[0].sizeBytes, 4096u);
    EXPECT_THAT(entries[0].hosts, ElementsAre("h1", "h2"));
    EXPECT_EQ(entries[0].holdMs, 7);
    EXPECT_TRUE(entries[0].verified);

    EXPECT_EQ(entries[1].state, ctl::EntryState::Ok);
    EXPECT_EQ(entries[1].kind, "postgresql");
    EXPECT_EQ(entries[1].sizeBytes, 2u + 3u);  // backup_manifest and PG_VERSION
    EXPECT_FALSE(entries[1].verified);

    const nlohmann::json json = ctl::EntryJson(entries[0]);
    EXPECT_EQ(json["time"], "2026-12-25T15:30:00Z");
    EXPECT_EQ(json["state"], "ok");
    EXPECT_EQ(json["hold_ms"], 7);
    EXPECT_EQ(json["size_bytes"], 4096);
}

TEST(RepositoryEntries, DamagedAndForeignNamesAreListedWithWhy) {
    testsupport::ScratchDir dir;
    ctl::RepositoryLock lock(dir.Path());
    struct Case {
        const char* what;
        // Lambdas without captures convert to this plain function pointer, so each row can bring
        // its own way of damaging the entry whose path it is given.
        void (*damage)(const std::string& entryPath);
        ctl::EntryState state;
        const char* problem;
    };
    const Case cases[] = {
        {"report removed", [](const std::string& p) { ::unlink((p + "/report.json").c_str()); },
         ctl::EntryState::Damaged, "no report"},
        {"report unparsable", [](const std::string& p) { testsupport::WriteWholeFile(p + "/report.json", "{no"); },
         ctl::EntryState::Damaged, "not a JSON object"},
        {"manifest removed", [](const std::string& p) { ::unlink((p + "/backup.db.manifest.json").c_str()); },
         ctl::EntryState::Damaged, "no manifest"},
        {"backup removed", [](const std::string& p) { ::unlink((p + "/backup.db").c_str()); },
         ctl::EntryState::Damaged, "no backup"},
        {"another id in the report",
         [](const std::string& p) {
             // The file is a valid report, but for another id than the one in the entry's name, so
             // what fails is the match between the two and not the parsing.
             testsupport::WriteWholeFile(p + "/report.json",
                                         testsupport::EntryReport(EntrySpec{0, "someone/else"}).dump());
         },
         ctl::EntryState::Damaged, "does not carry"},
    };
    std::vector<std::string> names;
    // The entries lie an hour apart and take their ids from the time, so no two get the same name,
    // which NewEntry would refuse.
    std::int64_t time = kChristmas;
    for (const Case& c : cases) {
        names.push_back(testsupport::MakeEntry(lock, EntrySpec{time, "id" + std::to_string(time)}));
        c.damage(dir.File(names.back()));
        time += 3600;
    }
    testsupport::WriteWholeFile(dir.File("notes.txt"), "mine");
    // This name has the form of an entry, but it belongs to a plain file, so it counts as Foreign
    // just like notes.txt.
    testsupport::WriteWholeFile(dir.File("20261225T153000Z-afile"), "x");
    ::mkdir(dir.File(".tmp-20261226T000000Z-gone.1234").c_str(), 0700);

    const std::vector<ctl::EntryInfo> entries = ctl::ReadEntries(dir.Path());
    // Five damaged entries, two stray files and one unfinished directory make eight.
    ASSERT_EQ(entries.size(), std::size(cases) + 3);  // the lock file is not listed
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Entries are found by name, so the loop does not depend on the order of the listing.
        const ctl::EntryInfo* found = nullptr;
        for (const ctl::EntryInfo& e : entries) {
            if (e.name == names[i]) found = &e;
        }
        ASSERT_NE(found, nullptr) << cases[i].what;
        EXPECT_EQ(found->state, cases[i].state) << cases[i].what;
        // Removing the manifest or the backup leaves the report as it was; the entry must still
        // not count as verified.
        EXPECT_FALSE(found->verified) << cases[i].what;
        ASSERT_FALSE(found->problems.empty()) << cases[i].what;
        // One kind of damage may be reported with a second problem before or after it, so the
        // first two are joined and the expected text may be in either.
        EXPECT_THAT(found->problems[0] + (found->problems.size() > 1 ? found->problems[1] : ""),
                    HasSubstr(cases[i].problem))
            << cases[i].what;
    }
    auto stateOf = [&](const std::string& name) {
        for (const ctl::EntryInfo& e : entries) {
            if (e.name == name) return e.state;
        }
        // A lambda has to return something here. Ok is none of the states expected below, so a
        // missing name also fails the comparison.
        ADD_FAILURE() << name << " not listed";
        return ctl::EntryState::Ok;
    };
    EXPECT_EQ(stateOf("notes.txt"), ctl::EntryState::Foreign);
    EXPECT_EQ(stateOf("20261225T153000Z-afile"), ctl::EntryState::Foreign);
    EXPECT_EQ(stateOf(".tmp-20261226T000000Z-gone.1234"), ctl::EntryState::Unfinished);
}

// Entries half built by writers that have ended (nobody holds their lock,
// whatever process id their name carries, this one's included) and half
// removed ones are leftovers the next writer removes; an entry being built
// by a writer at work, whole entries and foreign names stay.
TEST(RepositoryEntries, LeftoversOfEndedWritersGoUnderTheLockAndLiveOnesStay) {
    testsupport::ScratchDir dir;
    ctl::RepositoryLock lock(dir.Path());
    const std::string whole = testsupport::MakeEntry(lock, EntrySpec{kChristmas - 86400, "whole"});
    // Stays uncommitted until the test ends, so its directory is in use throughout the clean-up.
    ctl::NewEntry live(lock, kChristmas, "live");
    testsupport::WriteWholeFile(live.Path() + "/" + ctl::kSqliteBackupName, "being copied");
    const std::string ownPid = std::to_string(::getpid());
    const std::vector<std::string> halfBuilt = {
        ".20261225T153000Z-dead.partial-4242-0123456789ab",
        // This process's id, as a reused one would be: the lock decides.
        ".20261225T153001Z-reused.partial-" + ownPid + "-00aa11bb22cc",
    };
    const std::string halfRemoved = ".tmp-forget-20261224T153000Z-gone";
    for (const std::string& name : halfBuilt) {
        ASSERT_EQ(::mkdir(dir.File(name).c_str(), 0700), 0);
        testsupport::WriteWholeFile(dir.File(name) + "/" + ctl::kSqliteBackupName, "x");
    }
    ASSERT_EQ(::mkdir(dir.File(halfRemoved).c_str(), 0755), 0);
    testsupport::WriteWholeFile(dir.File(halfRemoved) + "/" + ctl::kReportName, "{}");
    testsupport::WriteWholeFile(dir.File("notes.txt"), "mine");
    // A restore check's scratch copy inside an entry, left by a verify that
    // was killed.
    const std::string scratch = dir.File(whole + "/.backup.partial-4244-abcdef012345");
    // This one lies a level deeper, inside a whole entry: the clean-up has to look into entries
    // without removing them.
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);

    // Reads the repository afresh on each call. at(0) throws when an entry has no problems, so
    // this is meant for names that are not whole, which carry their explanation there.
    auto stateOf = [&](const std::string& name) {
        for (const ctl::EntryInfo& e : ctl::ReadEntries(dir.Path())) {
            if (e.name == name) return std::string(ctl::EntryStateWord(e.state)) + ": " + e.problems.at(0);
        }
        return std::string("not listed");
    };
    // Cuts off the repository path and the slash after it, which leaves the temporary name as
    // ReadEntries lists it.
    const std::string liveName = live.Path().substr(dir.Path().size() + 1);
    EXPECT_THAT(stateOf(liveName), HasSubstr("unfinished: entry 20261225T153000Z-live being built by controller " +
                                             ownPid + ", which runs"));
    // The second name carries this running process's id and is still a leftover, so a live process
    // id alone does not protect a directory.
    for (const std::string& name : halfBuilt) EXPECT_THAT(stateOf(name), HasSubstr("leftover: ")) << name;
    EXPECT_THAT(stateOf(halfBuilt[0]), HasSubstr("by controller 4242, which has ended"));
    EXPECT_THAT(stateOf(halfRemoved), HasSubstr("unfinished: being removed"));

    std::vector<std::string> problems;
    // The repository lock is held by the same process that is building the live entry. Holding it
    // therefore does not prove that every half-built entry is abandoned; each one's own lock has
    // to be asked.
    std::vector<std::string> removed = ctl::RemoveLeftovers(lock, problems);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    // Both lists are sorted, so the test does not fix the order in which leftovers are removed.
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected = {dir.File(halfRemoved), dir.File(halfBuilt[0]), dir.File(halfBuilt[1]),
                                         scratch};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);

    std::vector<std::string> names;
    for (const ctl::EntryInfo& e : ctl::ReadEntries(dir.Path())) names.push_back(e.name);
    // The whole entry is still listed although something inside it was removed, and the unfinished
    // live entry keeps its temporary name.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(whole, liveName, "notes.txt"));
    EXPECT_EQ(testsupport::ReadWholeFile(live.Path() + "/" + ctl::kSqliteBackupName), "being copied");
    // Nothing more to remove.
    EXPECT_TRUE(ctl::RemoveLeftovers(lock, problems).empty());
}

TEST(RepositoryEntries, RemovingAnEntryLeavesTheOthers) {
    testsupport::ScratchDir dir;
    ctl::RepositoryLock lock(dir.Path());
    const std::string a = testsupport::MakeEntry(lock, EntrySpec{kChristmas, "a"});
    // A PostgreSQL backup is a directory of files, so removing this entry takes more than deleting
    // the files directly inside it.
    const std::string b = testsupport::MakeEntry(lock, EntrySpec{kChristmas + 1, "b", "postgresql"});
    ctl::RemoveEntry(lock, b);
    const std::vector<ctl::EntryInfo> entries = ctl::ReadEntries(dir.Path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, a);
    // Three refusals: an entry that is already gone, a name that would lead out of the repository,
    // and a file that is in the repository but is no entry.
    EXPECT_THROW(ctl::RemoveEntry(lock, b), ctl::RepositoryError);
    EXPECT_THROW(ctl::RemoveEntry(lock, "../x"), ctl::RepositoryError);
    EXPECT_THROW(ctl::RemoveEntry(lock, ".lock"), ctl::RepositoryError);
}

}  // namespace
