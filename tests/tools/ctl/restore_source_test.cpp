// What restore restores: a path, an entry of a repository by its name or
// its path, or the newest entry that is whole and verified; entries that
// are damaged, not whole or not entries are refused with the reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/RepoEntries.h"
#include "support/ScratchDir.h"
#include "tools/ctl/Manifest.h"
#include "tools/ctl/Repository.h"
#include "tools/ctl/RestoreSource.h"

namespace {

using ::testing::HasSubstr;
using testsupport::EntrySpec;

// Checks how FindRestoreSource turns a name, a repository path and two flags into a RestoreSource,
// or refuses with a RepositoryError that says why. The fixture fills a repository with five
// entries a minute apart, arranged so that the three newest are the ones the latest selection has
// to skip. One test goes through names and paths in a table, and the other follows that selection
// and the list of entries it passed over.
constexpr std::int64_t kChristmas = 1798185600;  // 2026-12-25T08:00:00Z
constexpr char kGoodManifest[] = R"({"manifest_version": 1, "backup": {}})";

class RestoreSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(Repo().c_str(), 0755), 0);
        // A local, so the lock is released when SetUp returns and the test bodies run without it.
        const ctl::RepositoryLock lock(Repo());
        m_sqlite = Make(lock, EntrySpec{kChristmas, "h/1/a"}, kGoodManifest);
        // The newest entry that is both whole and verified, and so the one expected for latest.
        // The three after it are each newer but fail for a different reason: not verified, a
        // manifest that does not parse, and no manifest.
        m_pg = Make(lock, EntrySpec{kChristmas + 60, "h/2/b", "postgresql"}, kGoodManifest);
        m_unverified = Make(lock, EntrySpec{kChristmas + 120, "h/3/c", "sqlite", false}, kGoodManifest);
        m_badManifest = Make(lock, EntrySpec{kChristmas + 180, "h/4/d"}, "{not json");
        m_noManifest = Make(lock, EntrySpec{kChristmas + 240, "h/5/e"}, nullptr);
        // Newer still, but no backups: one being built, and a stray file.
        ASSERT_EQ(::mkdir((Repo() + "/.tmp-20261225T010000Z-h_6_f.1234").c_str(), 0755), 0);
        testsupport::WriteWholeFile(Repo() + "/README", "notes");
    }

    // The entry with its manifest as given (nullptr: none).
    std::string Make(const ctl::RepositoryLock& lock, const EntrySpec& want, const char* manifest) {
        // MakeEntry builds a complete entry first; its manifest is then overwritten or removed, so
        // the manifest is the only thing that differs.
        const std::string name = testsupport::MakeEntry(lock, want);
        // The backup's name depends on the kind, "backup" or "backup.db", and the manifest's path
        // is derived from it. The wrong name would leave the real manifest untouched.
        const std::string backup = lock.Dir() + "/" + name + "/" +
                                   (want.kind == "postgresql" ? ctl::kPgBackupName : ctl::kSqliteBackupName);
        if (manifest == nullptr) {
            ::unlink(ctl::ManifestPath(backup).c_str());
        } else {
            testsupport::WriteWholeFile(ctl::ManifestPath(backup), manifest);
        }
        return name;
    }

    std::string Repo() const { return m_dir.File("repo"); }

    testsupport::ScratchDir m_dir;
    std::string m_sqlite, m_pg, m_unverified, m_badManifest, m_noManifest;
};

TEST_F(RestoreSourceTest, FindsTheBackupOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::string named;
        std::string repo;
        // Tells a repository given explicitly from one taken from the environment. Given
        // explicitly, the name has to be an entry's and a path is refused; otherwise a path is
        // accepted even though a repository is set.
        bool repoGiven;
        bool latest;
        std::string backup;  // expected, or empty when it throws
        std::string entry;
        std::string error;  // part of the refusal
    };
    const std::string repo = Repo();
    // An unverified entry is accepted when it is named, although latest skips it. A missing path
    // comes back as it was given, without a check here that it exists. A path to the backup inside
    // an entry leaves the entry empty, while the path of the entry itself, even with a slash at
    // its end, fills it in.
    const std::vector<Case> cases = {
        {"latest", "", repo, true, true, repo + "/" + m_pg + "/backup", m_pg, ""},
        {"entry by name", m_sqlite, repo, true, false, repo + "/" + m_sqlite + "/backup.db", m_sqlite, ""},
        {"postgresql entry", m_pg, repo, true, false, repo + "/" + m_pg + "/backup", m_pg, ""},
        {"unverified entry by name", m_unverified, repo, true, false, repo + "/" + m_unverified + "/backup.db",
         m_unverified, ""},
        {"name with the repository from the environment", m_sqlite, repo, false, false,
         repo + "/" + m_sqlite + "/backup.db", m_sqlite, ""},
        {"entry by its path", repo + "/" + m_sqlite + "/", "", false, false, repo + "/" + m_sqlite + "/backup.db",
         m_sqlite, ""},
        {"backup inside an entry", repo + "/" + m_sqlite + "/backup.db", "", false, false,
         repo + "/" + m_sqlite + "/backup.db", "", ""},
        {"missing path", m_dir.File("none.db"), repo, false, false, m_dir.File("none.db"), "", ""},
        {"damaged manifest", m_badManifest, repo, true, false, "", "", "its manifest is damaged"},
        {"damaged manifest by path", repo + "/" + m_badManifest, "", false, false, "", "", "its manifest is damaged"},
        {"no manifest", m_noManifest, repo, true, false, "", "", "damaged: no manifest"},
        {"unknown entry", "20261225T000000Z-nobody", repo, true, false, "", "", "has no entry"},
        {"unknown entry, repository from the environment", "20261225T000000Z-nobody", repo, false, false, "", "",
         "has no entry"},
        {"entry being built", ".tmp-20261225T010000Z-h_6_f.1234", repo, true, false, "", "", "not a whole entry"},
        {"not an entry", "README", repo, true, false, "", "", "not an entry"},
        {"path with --repo", m_dir.File("x.db"), repo, true, false, "", "", "is not the name of an entry"},
        {"repository missing", m_sqlite, m_dir.File("none"), true, false, "", "", "is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            const ctl::RestoreSource source = ctl::FindRestoreSource(c.named, c.repo, c.repoGiven, c.latest);
            EXPECT_EQ(source.backup, c.backup);
            EXPECT_EQ(source.entry, c.entry);
            // The repository is checked only when an entry was identified. For an entry given by
            // its path no repository is passed in, so the expected value has to come from that
            // path.
            if (!c.entry.empty()) {
                EXPECT_EQ(source.repo, repo);
            }
        } else {
            try {
                ctl::FindRestoreSource(c.named, c.repo, c.repoGiven, c.latest);
                // Reached only when nothing was thrown. ADD_FAILURE records the failure without
                // throwing by default, so the catch below does not hide it.
                ADD_FAILURE() << "not refused";
            } catch (const ctl::RepositoryError& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.error));
            }
        }
    }
}

// The newest whole, verified entry is taken; every newer backup entry that
// was passed over is named with the reason, newest first; what is no
// backup (an entry being built, a stray file) is not.
TEST_F(RestoreSourceTest, LatestNamesWhatItPassedOver) {
    const ctl::RestoreSource source = ctl::FindRestoreSource("", Repo(), true, true);
    EXPECT_EQ(source.kind, "postgresql");
    // The search goes back from the newest entry, at 240, 180 and 120 seconds, and stops at the
    // one at 60. The SQLite entry at 0 is older than the choice and is not mentioned.
    ASSERT_EQ(source.passedOver.size(), 3u) << ::testing::PrintToString(source.passedOver);
    EXPECT_THAT(source.passedOver[0], HasSubstr(m_noManifest + ": damaged: no manifest"));
    EXPECT_THAT(source.passedOver[1], HasSubstr(m_badManifest + ": its manifest is damaged"));
    EXPECT_EQ(source.passedOver[2], m_unverified + ": not verified when it was taken");

    // A repository with nothing to restore says what it passed over.
    const std::string other = m_dir.File("other");
    // An empty directory is a valid repository, so the refusal is about the lack of a usable entry
    // and not about the path.
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    try {
        ctl::FindRestoreSource("", other, true, true);
        ADD_FAILURE() << "an empty repository gave a backup";
    } catch (const ctl::RepositoryError& e) {
        EXPECT_THAT(e.what(), HasSubstr("has no whole, verified entry"));
    }
    std::string unverified;
    {
        // The block releases the lock before the search below starts.
        const ctl::RepositoryLock lock(other);
        unverified = Make(lock, EntrySpec{kChristmas, "h/7/g", "sqlite", false}, kGoodManifest);
    }
    try {
        ctl::FindRestoreSource("", other, true, true);
        ADD_FAILURE() << "an unverified entry was taken";
    } catch (const ctl::RepositoryError& e) {
        // When nothing can be taken, there is no RestoreSource to hold the skipped entries, so the
        // exception's message has to name them with their reasons.
        EXPECT_THAT(e.what(), HasSubstr("passed over: " + unverified + ": not verified"));
    }
}

}  // namespace
