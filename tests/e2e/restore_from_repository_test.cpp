// restore from a repository of backups, with the real programs: the newest
// entry of backups taken while the hosts write restores to its clean point
// (the rows its manifest counted), an entry named as list shows it too, and
// every refusal leaves nothing at --to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/DrillFixture.h"
#include "tools/common/FilePaths.h"
#include "tools/ctl/Manifest.h"
#include "tools/ctl/Repository.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Takes backups of running hosts into a repository and restores them with the real controller.
// BackupIntoRepo gives the name of the entry it made, and Tables reads the row counts from that
// entry's manifest. These counts, and not the live database, are the measure for a restored file,
// because the hosts go on writing. NamesStartingWith looks for files left beside the target.
class RestoreFromRepository : public DrillFixture {
protected:
    void SetUp() override {
        // The base fixture is set up first. If the directory cannot be made, the ASSERT keeps the
        // test's body from running.
        DrillFixture::SetUp();
        ASSERT_EQ(::mkdir(Repo().c_str(), 0755), 0);
    }

    std::string Repo() const { return m_dir.File("repo"); }

    // A backup of the hosts into the repository; returns its entry's name.
    std::string BackupIntoRepo(const std::vector<std::string>& hosts, const std::string& tag) {
        std::vector<std::string> args = {"backup", "--db", Db(), "--repo", Repo(), "--quiet", "--json"};
        for (const std::string& host : hosts) args.insert(args.end(), {"--socket", host + "=" + Socket(host)});
        const CtlResult run = RunCtl(args, tag);
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        // Parsing without exceptions: output that is not JSON gives a value that is no object, and
        // the function returns an empty name. Callers check for that before they use it.
        const json report = json::parse(run.out, nullptr, false);
        if (!report.is_object() || !report["out"].is_string()) return std::string();
        const std::string out = report["out"];
        // From .../repo/NAME/backup.db the directory is .../repo/NAME, and its last part is the
        // entry's name.
        return tools::BaseName(tools::DirectoryOf(out));
    }

    // Gives the tables with their row counts as they were recorded at the backup.
    json Tables(const std::string& entry) const {
        const std::string manifest = Repo() + "/" + entry + "/backup.db.manifest.json";
        return json::parse(testsupport::ReadWholeFile(manifest))["backup"]["tables"];
    }

    // Names in the test's directory that start with prefix.
    std::vector<std::string> NamesStartingWith(const std::string& prefix) const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(Dir().c_str())) {
            while (const dirent* entry = ::readdir(d)) {
                const std::string name = entry->d_name;
                // rfind with position 0 can match at the start alone, so this means "starts with".
                // Names that begin with a dot are read as well, which the callers need.
                if (name.rfind(prefix, 0) == 0) names.push_back(name);
            }
            ::closedir(d);
        }
        return names;
    }
};

TEST_F(RestoreFromRepository, NewestEntryRestoresToItsCleanPoint) {
    StartHost({"alpha", 101, 1});
    StartHost({"beta", 102, 1});
    const std::string first = BackupIntoRepo({"alpha", "beta"}, "first");
    // The hosts write on between the backups and during the restores.
    const std::int64_t after = NowMillis();
    // Waits until alpha's workers write again, so that the second backup holds more rows than the
    // first. The comparison of work_rows below depends on it.
    ExpectWorkersResume("alpha", {1, 2, 3}, after);
    const std::string second = BackupIntoRepo({"alpha", "beta"}, "second");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // If both backups had the same entry, --latest and the name could not be told apart by what
    // they restore.
    ASSERT_NE(first, second);
    ExpectWorkersResume("beta", {1, 2, 3}, NowMillis());

    // The newest, by --latest.
    const std::string latest = m_dir.File("latest.db");
    const CtlResult run = RunCtl({"restore", "--repo", Repo(), "--latest", "--to", latest, "--json"}, "latest");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const json report = json::parse(run.out);
    EXPECT_EQ(report["entry"], second);
    EXPECT_EQ(report["repository"], Repo());
    EXPECT_EQ(report["backup"], Repo() + "/" + second + "/backup.db");
    // Empty, because the newest entry was usable and no other had to be skipped to reach it.
    EXPECT_EQ(report["passed_over"], json::array());
    EXPECT_EQ(report["kind"], "sqlite");
    EXPECT_EQ(report["exit_code"], 0);
    // The counts are turned into JSON so that both sides compare as a whole, table by table.
    EXPECT_EQ(json(ctl::CountTableRows(latest)), Tables(second));
    EXPECT_GT(Tables(second)["work_rows"].get<std::int64_t>(), Tables(first)["work_rows"].get<std::int64_t>());
    ExpectWholeUnits(ReadRows(latest), "the newest entry");
    // The restored file must carry no announcement, since hosts started on it would suspend for a
    // backup that is long over.
    EXPECT_EQ(Announcements(latest), 0);

    // The older one by its name, the repository from the environment.
    m_env["DBBACKUPCTL_REPO"] = Repo();
    const std::string older = m_dir.File("older.db");
    const CtlResult byName = RunCtl({"restore", first, "--to", older}, "by-name");
    ASSERT_EQ(byName.code, 0) << byName.out << byName.err;
    EXPECT_THAT(byName.out, HasSubstr("entry " + first + " of " + Repo()));
    EXPECT_EQ(json(ctl::CountTableRows(older)), Tables(first));
    ExpectWholeUnits(ReadRows(older), "the older entry");
    // No working file with a dot before the target's name may be left after a successful restore.
    EXPECT_TRUE(NamesStartingWith(".latest.db").empty());
    EXPECT_TRUE(NamesStartingWith(".older.db").empty());
}

TEST_F(RestoreFromRepository, RefusalsLeaveNothingAtTo) {
    StartHost({"alpha", 101, 1});
    const std::string entry = BackupIntoRepo({"alpha"}, "backup");
    ASSERT_FALSE(entry.empty());
    const std::string manifest = Repo() + "/" + entry + "/backup.db.manifest.json";
    // Kept in memory because the loop replaces the manifest for each case.
    const std::string goodManifest = testsupport::ReadWholeFile(manifest);
    const std::string existing = m_dir.File("existing.db");
    // Known content, so the loop can tell whether a refused restore touched a file that was there
    // before.
    testsupport::WriteWholeFile(existing, "precious");
    const std::string to = m_dir.File("restored.db");
    const std::string emptyRepo = m_dir.File("empty-repo");
    ASSERT_EQ(::mkdir(emptyRepo.c_str(), 0755), 0);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        const char* says;
        std::string manifest;  // the entry's manifest for this case
    };
    // Code 1 is for a request that the repository or the target does not allow, 2 for options that
    // do not go together. The manifest text is written before the run; an empty one means that the
    // entry has no manifest.
    const std::vector<Case> cases = {
        {"unknown entry", {"--repo", Repo(), "20261225T000000Z-nobody", "--to", to}, 1, "has no entry",
         goodManifest},
        {"to exists", {"--repo", Repo(), entry, "--to", existing}, 1, "exists already", goodManifest},
        {"damaged manifest", {"--repo", Repo(), entry, "--to", to}, 1, "its manifest is damaged", "{\"manifest"},
        {"manifest of another backup", {"--repo", Repo(), "--latest", "--to", to}, 1, "SHA-256",
         [&] {
             // Still valid JSON with a hash of the right length, so the refusal must come from
             // comparing it with the backup.
             json other = json::parse(goodManifest);
             other["backup"]["sha256"] = std::string(64, '0');
             return other.dump();
         }()},
        {"no manifest", {"--repo", Repo(), entry, "--to", to}, 1, "no manifest", ""},
        {"nothing to restore", {"--repo", emptyRepo, "--latest", "--to", to}, 1, "has no whole, verified entry",
         goodManifest},
        {"start with SQLite", {"--repo", Repo(), entry, "--to", to, "--start"}, 2, "is for PostgreSQL",
         goodManifest},
        {"latest and a name", {"--repo", Repo(), entry, "--latest", "--to", to}, 2, "not both", goodManifest},
        {"latest without a repository", {"--latest", "--to", to}, 2, "needs --repo", goodManifest},
        {"port without start", {"--repo", Repo(), entry, "--to", to, "--port", "5433"}, 2, "needs --start",
         goodManifest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(manifest.c_str());
        // The old manifest was deleted just before, so no case sees what the previous one left.
        if (!c.manifest.empty()) testsupport::WriteWholeFile(manifest, c.manifest);
        std::vector<std::string> args = {"restore", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CtlResult run = RunCtl(args, "refused");
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        const json object = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(object.is_object()) << run.out << run.err;
        // The defaults -1 and true are wrong for these cases, so a missing field fails the check
        // just as a wrong value does.
        EXPECT_EQ(object.value("exit_code", -1), c.code) << run.out;
        EXPECT_EQ(object.value("ok", true), false) << run.out;
        ASSERT_TRUE(object.contains("error")) << run.out;
        EXPECT_THAT(object["error"].get<std::string>(), HasSubstr(c.says));
        // The reason must be in both places: in the JSON for programs and on standard error for
        // people.
        EXPECT_THAT(run.err, HasSubstr(c.says));
        EXPECT_FALSE(FileExists(to));
        EXPECT_EQ(testsupport::ReadWholeFile(existing), "precious");
        // Neither a finished file nor a partly written one under a dotted name may remain.
        EXPECT_TRUE(NamesStartingWith(".restored.db").empty());
        EXPECT_TRUE(NamesStartingWith(".existing.db").empty());
    }
}

}  // namespace
}  // namespace e2e
