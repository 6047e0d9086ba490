// backup --repo: a real backup into a repository becomes one whole entry that
// list shows as ok and verified; a failed backup and a refused one leave
// nothing in the repository; what a killed one left is listed as a leftover
// and removed by the next writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/DrillFixture.h"
#include "tools/ctl/Repository.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

class BackupIntoRepository : public DrillFixture {
protected:
    std::string Repo() const { return m_dir.File("repo"); }

    void SetUp() override {
        DrillFixture::SetUp();
        ASSERT_EQ(::mkdir(Repo().c_str(), 0755), 0);
    }

    // Every name in the repository, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        DIR* dir = ::opendir(Repo().c_str());
        if (dir == nullptr) return names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> RepoBackupArgs(const std::vector<std::string>& sockets) const {
        std::vector<std::string> args = {"backup", "--db", Db(), "--quiet", "--json"};
        for (const std::string& socket : sockets) {
            args.push_back("--socket");
            args.push_back(socket);
        }
        return args;
    }
};

// Two backups, one given --repo, one taking DBBACKUPCTL_REPO: two entries,
// both ok and verified in list, each carrying its backup id, with the report
// naming the entry's paths; no temporary left.
TEST_F(BackupIntoRepository, EachBackupBecomesOneVerifiedEntry) {
    StartHost({"alpha", 101, 1});
    std::vector<std::string> args = RepoBackupArgs({"alpha=" + Socket("alpha")});
    args.insert(args.end(), {"--repo", Repo()});
    const CtlResult first = RunCtl(args, "first");
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const json report = json::parse(first.out);
    const std::string id = report.at("backup_id").get<std::string>();

    std::vector<std::string> names = Names();
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], ctl::kLockName);
    const std::string entry = names[1];
    EXPECT_EQ(entry.substr(15), "Z-" + ctl::NameSafeId(id)) << entry;
    EXPECT_EQ(report.at("out"), Repo() + "/" + entry + "/backup.db");
    EXPECT_EQ(report.at("manifest"), Repo() + "/" + entry + "/backup.db.manifest.json");
    const json stored = json::parse(testsupport::ReadWholeFile(Repo() + "/" + entry + "/report.json"));
    EXPECT_EQ(stored, report);

    m_env["DBBACKUPCTL_REPO"] = Repo();
    const CtlResult second = RunCtl(RepoBackupArgs({"alpha=" + Socket("alpha")}), "second");
    ASSERT_EQ(second.code, 0) << second.out << second.err;

    const CtlResult list = RunCtl({"list", "--repo", Repo(), "--json"}, "list");
    ASSERT_EQ(list.code, 0) << list.out << list.err;
    const json entries = json::parse(list.out);
    ASSERT_EQ(entries.size(), 2u) << list.out;
    EXPECT_EQ(entries[0].at("name"), entry);
    EXPECT_EQ(entries[0].at("backup_id"), id);
    EXPECT_EQ(entries[1].at("backup_id"), json::parse(second.out).at("backup_id"));
    for (const json& e : entries) {
        EXPECT_EQ(e.at("state"), "ok") << e.dump();
        EXPECT_EQ(e.at("verified"), true) << e.dump();
        EXPECT_EQ(e.at("kind"), "sqlite") << e.dump();
        EXPECT_EQ(e.at("hosts"), json::array({"alpha"})) << e.dump();
    }
    EXPECT_EQ(Names().size(), 3u) << ::testing::PrintToString(Names());
}

// A backup that fails (a host that cannot be reached, or one that answers
// the time-out) leaves no entry and no temporary, and list shows nothing.
TEST_F(BackupIntoRepository, FailedBackupLeavesNothing) {
    // Polls every 3 s, and a backup dated 590 s back: the stubborn host's
    // time-out comes within a few polls.
    m_env["DBBACKUP_LOGTASK_PERIOD_UNIT_MS"] = "100";
    StartHost({"stubborn", 102, 1, 3, true});
    struct Case {
        std::string tag;
        std::string socket;
        int code;
    };
    const std::vector<Case> cases = {
        {"unreachable", "nobody=" + m_dir.File("nobody.sock"), 1},
        {"timeout", "stubborn=" + Socket("stubborn"), 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = RepoBackupArgs({c.socket});
        args.insert(args.end(), {"--repo", Repo(), "--ago", "590"});
        const CtlResult run = RunCtl(args, c.tag);
        EXPECT_EQ(run.code, c.code) << c.tag << "\n" << run.out << run.err;
        EXPECT_EQ(Names(), std::vector<std::string>{ctl::kLockName}) << c.tag;
        const json report = json::parse(run.out);
        EXPECT_EQ(report.at("out"), nullptr) << c.tag;
    }
    const CtlResult list = RunCtl({"list", "--repo", Repo(), "--json"}, "list");
    ASSERT_EQ(list.code, 0) << list.out << list.err;
    EXPECT_EQ(json::parse(list.out), json::array());
}

// While another writer holds the lock the backup is refused at once (exit
// 4), before any host is asked; --out with --repo, and a repository that is
// not a directory, are usage errors.
TEST_F(BackupIntoRepository, RefusedWhileAnotherWriterHoldsTheLock) {
    StartHost({"alpha", 101, 1});
    {
        const ctl::RepositoryLock other(Repo());
        std::vector<std::string> args = RepoBackupArgs({"alpha=" + Socket("alpha")});
        args.insert(args.end(), {"--repo", Repo()});
        const CtlResult busy = RunCtl(args, "busy");
        EXPECT_EQ(busy.code, 4) << busy.out << busy.err;
        EXPECT_THAT(busy.err, HasSubstr("is busy"));
        EXPECT_EQ(json::parse(busy.out).at("exit_code"), 4) << busy.out;
        EXPECT_EQ(Names(), std::vector<std::string>{ctl::kLockName});
    }
    std::vector<std::string> both = RepoBackupArgs({"alpha=" + Socket("alpha")});
    both.insert(both.end(), {"--repo", Repo(), "--out", Out()});
    EXPECT_EQ(RunCtl(both, "both").code, 2);
    std::vector<std::string> missing = RepoBackupArgs({"alpha=" + Socket("alpha")});
    missing.insert(missing.end(), {"--repo", m_dir.File("no-such-dir")});
    const CtlResult notDir = RunCtl(missing, "missing");
    EXPECT_EQ(notDir.code, 2) << notDir.out << notDir.err;
    EXPECT_FALSE(FileExists(Out()));
    EXPECT_EQ(Names(), std::vector<std::string>{ctl::kLockName});
}

// A controller killed in the middle of a backup into the repository (it
// waits on a host held up by a function that never checks) leaves its
// entry half built. While it ran, list showed that entry as being built by
// a controller that runs; once it is dead, as a leftover, never as an
// entry, and forget --dry-run leaves it. The next writer (a backup, or
// forget) removes it; the backup then makes its own entry.
TEST_F(BackupIntoRepository, WhatAKilledControllerLeftIsListedAndRemovedByTheNextWriter) {
    // Polls every 3 s, so the host follows the database quickly.
    m_env["DBBACKUP_LOGTASK_PERIOD_UNIT_MS"] = "100";
    StartHost({"stubborn", 101, 1, 3, true});
    StartHost({"beta", 102, 1});
    struct NextWriter {
        const char* tag;
        bool backup;          // else forget
        std::size_t entries;  // entries after it
    };
    for (const NextWriter& next : {NextWriter{"backup", true, 1}, NextWriter{"forget", false, 0}}) {
        SCOPED_TRACE(next.tag);
        const std::string repo = m_dir.File(std::string("repo-") + next.tag);
        ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
        auto killed = StartCtl({"backup", "--db", Db(), "--repo", repo, "--ago", "100", "--socket",
                                "stubborn=" + Socket("stubborn")},
                               std::string("killed-") + next.tag);
        ASSERT_TRUE(Eventually(std::chrono::seconds(30), [&] {
            return testsupport::ReadWholeFile(killed->StderrPath()).find("waiting for stubborn") != std::string::npos;
        })) << testsupport::ReadWholeFile(killed->StderrPath());
        const json building = json::parse(RunCtl({"list", "--repo", repo, "--json"}, "during").out);
        ASSERT_EQ(building.size(), 1u) << building.dump();
        EXPECT_EQ(building[0].at("state"), "unfinished") << building.dump();
        EXPECT_THAT(building[0].at("problems").dump(), HasSubstr("which runs"));
        const std::string halfBuilt = building[0].at("name");
        EXPECT_EQ(halfBuilt.front(), '.') << halfBuilt;
        EXPECT_THAT(halfBuilt, HasSubstr(".partial-" + std::to_string(killed->Pid()) + "-"));

        killed->Signal(SIGKILL);
        killed->Wait(std::chrono::seconds(10));
        // The operator clears the announcement the killed controller left.
        ASSERT_EQ(RunCtl({"clear", "--db", Db()}, "clear").code, 0);

        const CtlResult text = RunCtl({"list", "--repo", repo}, "after-text");
        EXPECT_EQ(text.code, 0) << text.err;
        EXPECT_THAT(text.out, HasSubstr(halfBuilt + "  LEFTOVER: "));
        EXPECT_THAT(text.out, HasSubstr("has ended"));
        const CtlResult list = RunCtl({"list", "--repo", repo, "--json"}, "after");
        const json after = json::parse(list.out);
        ASSERT_EQ(after.size(), 1u) << list.out;
        EXPECT_EQ(after[0].at("state"), "leftover") << list.out;
        EXPECT_EQ(after[0].at("verified"), false);
        const CtlResult dry = RunCtl({"forget", "--repo", repo, "--keep-last", "1", "--dry-run", "--json"}, "dry");
        EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
        EXPECT_EQ(json::parse(dry.out).at("left_alone").at(0).at("state"), "leftover") << dry.out;
        EXPECT_TRUE(FileExists(repo + "/" + halfBuilt)) << "a dry run removes nothing";

        const CtlResult run =
            next.backup ? RunCtl({"backup", "--db", Db(), "--repo", repo, "--quiet", "--socket",
                                  "beta=" + Socket("beta")},
                                 next.tag)
                        : RunCtl({"forget", "--repo", repo, "--keep-last", "3", "--json"}, next.tag);
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        if (next.backup) {
            EXPECT_THAT(run.err, HasSubstr("removed " + repo + "/" + halfBuilt));
        } else {
            EXPECT_EQ(json::parse(run.out).at("leftovers_removed"), json::array({repo + "/" + halfBuilt}))
                << run.out;
        }
        EXPECT_FALSE(FileExists(repo + "/" + halfBuilt));
        const std::vector<ctl::EntryInfo> entries = ctl::ReadEntries(repo);
        ASSERT_EQ(entries.size(), next.entries);
        for (const ctl::EntryInfo& entry : entries) EXPECT_EQ(entry.state, ctl::EntryState::Ok) << entry.name;
    }
}

}  // namespace
}  // namespace e2e
