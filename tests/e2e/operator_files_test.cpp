// Files that an operator names, given to the real controller: a FIFO, a
// device, a symbolic link, a file too large, a manifest of another backup,
// a PostgreSQL backup directory. Each is a clear error, never a hang: the
// controller runs as a child process and a run that does not end within its
// deadline fails the test (and is killed). And the JSON the controller
// writes stays one valid document when a string in it is not UTF-8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/DrillFixture.h"
#include "support/CaseName.h"
#include "tools/common/Sqlite.h"
#include "tools/ctl/Manifest.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// A small SQLite backup at path with its manifest beside it.
void MakeBackup(const std::string& path) {
    {
        tools::SqliteDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
        db.Exec("CREATE TABLE work_rows(id INTEGER PRIMARY KEY, host TEXT); INSERT INTO work_rows(host) VALUES ('a')");
    }
    ctl::WriteManifest(path, nlohmann::json{{"result", "ok"}}, ctl::CountTableRows(path));
}

void MakeFifo(const std::string& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

struct FileCase {
    const char* name;
    // Prepares the directory; returns the controller's arguments.
    std::function<std::vector<std::string>(const std::string& dir)> setup;
    int code;
    std::string says;  // on stdout or stderr
    std::map<std::string, std::string> env = {};
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::string> Status(const std::string& hosts) {
    return {"status", "--hosts", hosts};
}

const FileCase kFileCases[] = {
    {"hosts_fifo",
     [](const std::string& dir) {
         MakeFifo(dir + "/hosts");
         return Status(dir + "/hosts");
     },
     2, "hosts: not a regular file"},
    {"hosts_fifo_from_environment",
     [](const std::string& dir) {
         MakeFifo(dir + "/hosts");
         return std::vector<std::string>{"status"};
     },
     2, "hosts: not a regular file", {{"DBBACKUPCTL_HOSTS", "@DIR@/hosts"}}},
    {"hosts_fifo_for_backup",
     [](const std::string& dir) {
         MakeFifo(dir + "/hosts");
         return std::vector<std::string>{"backup", "--db", dir + "/app.db", "-o", dir + "/out.db", "--hosts",
                                         dir + "/hosts"};
     },
     2, "hosts: not a regular file"},
    {"hosts_device", [](const std::string&) { return Status("/dev/zero"); }, 2,
     "cannot read the hosts file /dev/zero: not a regular file"},
    {"hosts_too_large",
     [](const std::string& dir) {
         testsupport::WriteWholeFile(dir + "/hosts", std::string(5u * 1024u * 1024u, '#'));
         return Status(dir + "/hosts");
     },
     2, "hosts: larger than 4194304 bytes, refused"},
    {"hosts_same_address_twice",
     [](const std::string& dir) {
         testsupport::WriteWholeFile(dir + "/hosts", "a=/run/h.sock\nb=/run/h.sock\n");
         return Status(dir + "/hosts");
     },
     2, "hosts:2: the address of b (/run/h.sock) is the one of a on line 1"},
    {"verify_fifo_backup",
     [](const std::string& dir) {
         MakeFifo(dir + "/backup.db");
         return std::vector<std::string>{"verify", dir + "/backup.db"};
     },
     1, "backup.db: not a regular file"},
    {"verify_fifo_manifest",
     [](const std::string& dir) {
         MakeBackup(dir + "/backup.db");
         ::unlink(ctl::ManifestPath(dir + "/backup.db").c_str());
         MakeFifo(ctl::ManifestPath(dir + "/backup.db"));
         return std::vector<std::string>{"verify", dir + "/backup.db"};
     },
     1, "backup.db.manifest.json: not a regular file"},
    {"verify_device", [](const std::string&) { return std::vector<std::string>{"verify", "/dev/zero"}; }, 1,
     "cannot examine the backup /dev/zero: not a regular file"},
    {"verify_symlinked_backup",
     [](const std::string& dir) {
         ::mkdir((dir + "/real").c_str(), 0700);
         MakeBackup(dir + "/real/backup.db");
         ::symlink((dir + "/real/backup.db").c_str(), (dir + "/backup.db").c_str());
         ::rename(ctl::ManifestPath(dir + "/real/backup.db").c_str(), ctl::ManifestPath(dir + "/backup.db").c_str());
         return std::vector<std::string>{"verify", dir + "/backup.db"};
     },
     1, "backup.db: is a symbolic link, refused"},
    {"verify_symlinked_manifest",
     [](const std::string& dir) {
         MakeBackup(dir + "/backup.db");
         const std::string manifest = ctl::ManifestPath(dir + "/backup.db");
         ::rename(manifest.c_str(), (dir + "/elsewhere.json").c_str());
         ::symlink((dir + "/elsewhere.json").c_str(), manifest.c_str());
         return std::vector<std::string>{"verify", dir + "/backup.db"};
     },
     1, "backup.db.manifest.json: is a symbolic link, refused"},
    {"verify_manifest_of_another_backup",
     [](const std::string& dir) {
         // Two identical backups; the manifest of one beside the other.
         MakeBackup(dir + "/backup.db");
         MakeBackup(dir + "/other.db");
         ::rename(ctl::ManifestPath(dir + "/other.db").c_str(), ctl::ManifestPath(dir + "/backup.db").c_str());
         return std::vector<std::string>{"verify", dir + "/backup.db"};
     },
     1, "was written for other.db, not for backup.db"},
    {"verify_postgresql_backup",
     [](const std::string& dir) {
         ::mkdir((dir + "/pgbackup").c_str(), 0700);
         testsupport::WriteWholeFile(dir + "/pgbackup/PG_VERSION", "15\n");
         testsupport::WriteWholeFile(dir + "/pgbackup/backup_manifest", "{}\n");
         return std::vector<std::string>{"verify", dir + "/pgbackup"};
     },
     1, "no manifest at"},
};

class OperatorFiles : public DrillFixture, public ::testing::WithParamInterface<FileCase> {};

TEST_P(OperatorFiles, AreRefusedClearlyAndAtOnce) {
    const FileCase& c = GetParam();
    for (const auto& item : c.env) {
        std::string value = item.second;
        const std::size_t at = value.find("@DIR@");
        if (at != std::string::npos) value.replace(at, 5, Dir());
        m_env[item.first] = value;
    }
    const std::vector<std::string> args = c.setup(Dir());
    auto ctl = StartCtl(args);
    const CtlResult result = Finish(*ctl, std::chrono::seconds(30));
    ASSERT_NE(result.code, -1) << "the controller still ran after 30 s (it blocks on the file)";
    EXPECT_EQ(result.code, c.code) << result.out << result.err;
    EXPECT_THAT(result.out + result.err, HasSubstr(c.says));
}

INSTANTIATE_TEST_SUITE_P(Files, OperatorFiles, ::testing::ValuesIn(kFileCases), test_support::CaseName<FileCase>);

// A host label and an --out path holding the byte 0xff, which is not UTF-8:
// the backup is taken, its report is one JSON document that parses (the
// byte replaced), the exit code is the backup's own, and the manifest and
// verify agree.
TEST_F(DrillFixture, JsonReportWithBytesThatAreNotUtf8) {
    StartHost({"alpha", 101, 1});
    const std::string label = "alpha\xff";
    const std::string out = m_dir.File("backup\xff.db");
    const CtlResult backup = RunCtl({"backup", "--db", Db(), "--out", out, "--socket", label + "=" + Socket("alpha"),
                                     "--json", "--quiet"},
                                    "backup");
    ASSERT_EQ(backup.code, 0) << backup.out << backup.err;
    const nlohmann::json report = nlohmann::json::parse(backup.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << backup.out;
    EXPECT_EQ(report["result"], "ok");
    EXPECT_EQ(report["exit_code"], 0);
    EXPECT_EQ(report["hosts"][0]["name"], "alpha\xef\xbf\xbd");  // U+FFFD
    EXPECT_EQ(report["out"], m_dir.File("backup\xef\xbf\xbd.db"));
    EXPECT_TRUE(FileExists(out));

    const CtlResult verify = RunCtl({"verify", "--json", out}, "verify");
    EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
    const nlohmann::json checked = nlohmann::json::parse(verify.out, nullptr, false);
    ASSERT_FALSE(checked.is_discarded()) << verify.out;
    EXPECT_EQ(checked["ok"], true);
}

// Output that cannot be written: stdout on /dev/full, or closed. The
// command's own work is done and stands; the exit code says the output was
// lost (7 in place of 0), and a command that failed anyway keeps its code.
struct OutputCase {
    const char* name;
    std::string stdoutPath;  // empty: closed
    bool json;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

const OutputCase kOutputCases[] = {
    {"json_to_full_device", "/dev/full", true},
    {"text_to_full_device", "/dev/full", false},
    {"json_to_closed_stdout", "", true},
    {"text_to_closed_stdout", "", false},
};

class LostOutput : public DrillFixture, public ::testing::WithParamInterface<OutputCase> {
protected:
    CtlResult Run(std::vector<std::string> args, const std::string& tag) {
        if (GetParam().json) args.push_back("--json");
        Process ctl(DBBACKUPCTL_BIN, args, GetParam().stdoutPath, m_dir.File(tag + ".err"), m_env);
        CtlResult result;
        result.code = ctl.Wait(std::chrono::seconds(60));
        result.err = testsupport::ReadWholeFile(m_dir.File(tag + ".err"));
        return result;
    }
};

TEST_P(LostOutput, IsAnErrorOfItsOwnAfterTheWorkIsDone) {
    StartHost({"alpha", 101, 1});
    const CtlResult backup = Run(BackupArgs({"alpha"}), "backup");
    EXPECT_EQ(backup.code, 7) << backup.err;
    EXPECT_THAT(backup.err, HasSubstr("the report could not be written to stdout"));
    // The backup itself was taken, verified and released.
    EXPECT_TRUE(FileExists(Out()));
    EXPECT_TRUE(FileExists(ctl::ManifestPath(Out())));
    EXPECT_EQ(Announcements(Db()), 0);
    EXPECT_EQ(RunCtl({"verify", Out()}, "verify-after").code, 0);

    const CtlResult verify = Run({"verify", Out()}, "verify");
    EXPECT_EQ(verify.code, 7) << verify.err;
    EXPECT_THAT(verify.err, HasSubstr("the output could not be written to stdout"));
    const CtlResult status = Run({"status", "--socket", "alpha=" + Socket("alpha"), "--db", Db()}, "status");
    EXPECT_EQ(status.code, 7) << status.err;
    // A command that failed keeps its own code.
    const CtlResult missing = Run({"verify", m_dir.File("none.db")}, "missing");
    EXPECT_EQ(missing.code, 1) << missing.err;
    EXPECT_THAT(missing.err, HasSubstr("could not be written to stdout"));
}

INSTANTIATE_TEST_SUITE_P(Streams, LostOutput, ::testing::ValuesIn(kOutputCases), test_support::CaseName<OutputCase>);

}  // namespace
}  // namespace e2e
