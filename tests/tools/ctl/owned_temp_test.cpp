// The temporaries beside an out path: locked while their controller lives,
// removed by the next clean-up once it has ended, and nothing else touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ScratchDir.h"
#include "tools/ctl/OwnedTemp.h"

namespace {

using testsupport::ScratchDir;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(OwnedTemp, NamedAfterTheOutPathAndTheControllerAndRemovedWithSqlitesFiles) {
    ScratchDir dir;
    const std::string out = dir.File("backup.db");
    const std::string pid = std::to_string(::getpid());
    struct Case {
        ctl::TempKind kind;
        const char* tag;
    };
    for (const Case& c : {Case{ctl::TempKind::File, "copy-"}, Case{ctl::TempKind::Directory, "partial-"}}) {
        std::string error;
        std::unique_ptr<ctl::OwnedTemp> temp = ctl::OwnedTemp::Create(out, c.kind, error);
        ASSERT_TRUE(temp) << error;
        EXPECT_EQ(temp->Path().rfind(dir.File(".backup.db.") + c.tag + pid + "-", 0), 0u) << temp->Path();
        struct stat st {};
        ASSERT_EQ(::lstat(temp->Path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.kind == ctl::TempKind::File ? 0600u : 0700u);
        if (c.kind == ctl::TempKind::File) {
            testsupport::WriteWholeFile(temp->Path() + "-wal", "w");
            testsupport::WriteWholeFile(temp->Path() + "-shm", "s");
        } else {
            testsupport::WriteWholeFile(temp->Path() + "/inside", "x");
        }
        ASSERT_TRUE(temp->Remove(error)) << error;
        for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(Exists(temp->Path() + suffix)) << suffix;
    }
}

// Leftovers of ended controllers stand for themselves (named so, nobody
// holds their lock); a live one is created here and stays locked.
TEST(OwnedTemp, CleanUpRemovesOnlyLeftoversOfEndedControllers) {
    ScratchDir dir;
    const std::string out = dir.File("backup.db");
    std::string error;
    const std::unique_ptr<ctl::OwnedTemp> liveFile = ctl::OwnedTemp::Create(out, ctl::TempKind::File, error);
    const std::unique_ptr<ctl::OwnedTemp> liveDir = ctl::OwnedTemp::Create(out, ctl::TempKind::Directory, error);
    ASSERT_TRUE(liveFile && liveDir) << error;
    testsupport::WriteWholeFile(liveFile->Path() + "-wal", "live");

    const std::vector<std::string> dead = {
        ".backup.db.copy-4242-00aa11bb22cc",  ".backup.db.copy-4242-00aa11bb22cc-wal",
        ".backup.db.copy-4242-00aa11bb22cc-shm", ".backup.db.copy-77-deadbeef0001-journal",  // its copy is gone
        ".backup.db.partial-4242-0123456789ab",
    };
    const std::vector<std::string> strangers = {
        ".backup.db.notes",                    // not a name of ours
        ".backup.db.copy-4242-NOTHEX",         // not a name of ours
        ".backup.db.copy-x-00aa11bb22cc",      // no pid
        ".other.db.copy-4242-00aa11bb22cc",    // another out path's
        ".backup.db.partial-4242-fedcba987654" // a file where a directory belongs
    };
    for (const std::string& name : dead) {
        if (name.find(".partial-") != std::string::npos) {
            ASSERT_EQ(::mkdir(dir.File(name).c_str(), 0700), 0);
            testsupport::WriteWholeFile(dir.File(name) + "/base", "x");
        } else {
            testsupport::WriteWholeFile(dir.File(name), "dead");
        }
    }
    for (const std::string& name : strangers) testsupport::WriteWholeFile(dir.File(name), "keep");
    // A link named like a leftover is never followed.
    testsupport::WriteWholeFile(dir.File("target"), "keep");
    ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File(".backup.db.copy-9-abcdefabcdef").c_str()), 0);

    std::vector<std::string> problems;
    std::vector<std::string> removed = ctl::RemoveLeftovers(out, problems);
    EXPECT_TRUE(problems.empty());
    // A copy is named once, its SQLite files going with it.
    std::vector<std::string> expected = {dir.File(dead[0]), dir.File(dead[3]), dir.File(dead[4])};
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const std::string& name : dead) EXPECT_FALSE(Exists(dir.File(name))) << name;
    for (const std::string& name : strangers) EXPECT_TRUE(Exists(dir.File(name))) << name;
    EXPECT_TRUE(Exists(dir.File(".backup.db.copy-9-abcdefabcdef")));
    EXPECT_EQ(testsupport::ReadWholeFile(dir.File("target")), "keep");
    EXPECT_TRUE(Exists(liveFile->Path()));
    EXPECT_TRUE(Exists(liveFile->Path() + "-wal")) << "SQLite's file of a live copy";
    EXPECT_TRUE(Exists(liveDir->Path()));
}

// Every kind and use of temporary: its name read back (the out path's name,
// the creator's process id, what it is for), its owner running while the
// object lives and ended once it is gone; RemoveLeftoversIn then removes it
// whatever out path it belongs to.
TEST(OwnedTemp, NamesAndOwnersReadBackAndLeftoversOfAnyOutPathGo) {
    ScratchDir dir;
    struct Case {
        const char* out;
        ctl::TempKind kind;
        ctl::TempUse use;
        const char* tag;
    };
    const std::vector<Case> cases = {
        {"a.db", ctl::TempKind::File, ctl::TempUse::Backup, ".copy-"},
        {"20261225T023000Z-x.y", ctl::TempKind::Directory, ctl::TempUse::Backup, ".partial-"},
        {"restored.db", ctl::TempKind::File, ctl::TempUse::Restore, ".restore-"},
        {"data", ctl::TempKind::Directory, ctl::TempUse::Restore, ".restore-"},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        std::string error;
        std::unique_ptr<ctl::OwnedTemp> temp = ctl::OwnedTemp::Create(dir.File(c.out), c.kind, error, c.use);
        ASSERT_TRUE(temp) << error;
        const std::string name = std::filesystem::path(temp->Path()).filename().string();
        EXPECT_EQ(name.rfind("." + std::string(c.out) + c.tag + std::to_string(::getpid()) + "-", 0), 0u) << name;
        const std::optional<ctl::TempName> parsed = ctl::ParseTempName(name);
        ASSERT_TRUE(parsed) << name;
        EXPECT_EQ(parsed->outName, c.out);
        EXPECT_EQ(parsed->pid, static_cast<long>(::getpid()));
        EXPECT_EQ(parsed->use, c.use);
        EXPECT_EQ(ctl::OwnerOf(temp->Path()), ctl::TempOwner::Running);
        paths.push_back(temp->Path());
        temp.reset();
        EXPECT_EQ(ctl::OwnerOf(paths.back()), ctl::TempOwner::Ended);
    }
    for (const char* name : {"a.db", ".copy-1-abcdef", ".a.db.copy-1-abcdef-wal", ".a.db.restore-1-ABCDEF",
                             ".a.db.restore--abcdef", ".a.db.other-1-abcdef"}) {
        EXPECT_FALSE(ctl::ParseTempName(name)) << name;
    }
    testsupport::WriteWholeFile(dir.File("a.db"), "the backup");
    std::vector<std::string> problems;
    std::vector<std::string> removed = ctl::RemoveLeftoversIn(dir.Path(), problems);
    EXPECT_TRUE(problems.empty());
    std::sort(removed.begin(), removed.end());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(removed, paths);
    EXPECT_TRUE(Exists(dir.File("a.db")));
}

}  // namespace
