// --metrics-file: after a backup or a verify, the file node_exporter's
// textfile collector reads, in the Prometheus text format; checked with
// promtool when it is installed (Debian: prometheus).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/DrillFixture.h"
#include "tools/ctl/MetricsFile.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The samples of a metrics file, by the series as written ("name{labels}").
std::map<std::string, std::string> Samples(const std::string& text) {
    std::map<std::string, std::string> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return samples;
}

std::optional<std::string> Promtool() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/promtool";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

class MetricsFile : public DrillFixture {
protected:
    std::string Metrics() const { return m_dir.File("prom/dbbackup.prom"); }

    void SetUp() override {
        DrillFixture::SetUp();
        ASSERT_EQ(::mkdir(m_dir.File("prom").c_str(), 0755), 0);
    }

    // promtool's check (syntax and the naming conventions), when it is
    // there; a note otherwise.
    void ExpectPromtoolAccepts(const std::string& tag) {
        const std::optional<std::string> promtool = Promtool();
        if (!promtool) {
            std::printf("promtool is not installed (Debian: prometheus); the format is not checked by it\n");
            return;
        }
        Process check("/bin/sh", {"-c", "exec \"$0\" check metrics < \"$1\"", *promtool, Metrics()},
                      m_dir.File(tag + ".promtool.out"), m_dir.File(tag + ".promtool.err"), {});
        EXPECT_EQ(check.Wait(std::chrono::seconds(60)), 0)
            << testsupport::ReadWholeFile(m_dir.File(tag + ".promtool.out"))
            << testsupport::ReadWholeFile(m_dir.File(tag + ".promtool.err"))
            << testsupport::ReadWholeFile(Metrics());
    }

    // Nothing but the metrics file in its directory: no temporary left.
    void ExpectOnlyTheMetricsFile() {
        std::vector<std::string> names;
        DIR* dir = ::opendir(m_dir.File("prom").c_str());
        ASSERT_NE(dir, nullptr);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        EXPECT_EQ(names, std::vector<std::string>{"dbbackup.prom"});
    }
};

// A real backup, then one that fails (a host that cannot be reached, named
// with the characters a label value must escape): the file says each run's
// result, and the last success is kept across the failure.
TEST_F(MetricsFile, BackupThenFailedBackupKeepsTheLastSuccess) {
    StartHost({"alpha", 101, 1});
    std::vector<std::string> args = BackupArgs({"alpha"});
    args.insert(args.end(), {"--metrics-file", Metrics(), "--quiet"});
    const std::int64_t before = NowMillis();
    const CtlResult good = RunCtl(args, "good");
    ASSERT_EQ(good.code, 0) << good.out << good.err;
    ExpectPromtoolAccepts("good");
    ExpectOnlyTheMetricsFile();
    const std::string goodText = testsupport::ReadWholeFile(Metrics());
    std::map<std::string, std::string> s = Samples(goodText);
    EXPECT_EQ(s["dbbackup_last_run_success{command=\"backup\"}"], "1") << goodText;
    EXPECT_EQ(s["dbbackup_last_run_exit_code{command=\"backup\"}"], "0");
    EXPECT_EQ(s["dbbackup_last_run_info{command=\"backup\",result=\"ok\"}"], "1");
    EXPECT_EQ(s["dbbackup_host_clean{command=\"backup\",host=\"alpha\"}"], "1");
    EXPECT_EQ(s["dbbackup_host_answer_code{command=\"backup\",host=\"alpha\"}"], "0");
    EXPECT_TRUE(s.count("dbbackup_host_wait_seconds{command=\"backup\",host=\"alpha\"}")) << goodText;
    EXPECT_TRUE(s.count("dbbackup_hold_seconds{command=\"backup\"}")) << goodText;
    struct stat st;
    ASSERT_EQ(::stat(Out().c_str(), &st), 0);
    EXPECT_EQ(s["dbbackup_backup_size_bytes{command=\"backup\"}"], std::to_string(st.st_size));
    const double start = std::stod(s["dbbackup_last_run_start_timestamp_seconds{command=\"backup\"}"]);
    const std::string goodEnd = s["dbbackup_last_run_end_timestamp_seconds{command=\"backup\"}"];
    // Written with millisecond precision: the start is no earlier than this
    // test's clock reading before the run, less the rounding.
    EXPECT_GE(start, before / 1000.0 - 0.001);
    EXPECT_GE(std::stod(goodEnd), start);
    EXPECT_EQ(s["dbbackup_last_success_timestamp_seconds{command=\"backup\"}"], goodEnd);
    ASSERT_EQ(::stat(Metrics().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the collector runs as another user and must read it";

    const std::string odd = "be\"ta\\x";
    const CtlResult bad = RunCtl({"backup", "--db", Db(), "--out", m_dir.File("second.db"), "--socket",
                                  odd + "=" + m_dir.File("nobody.sock"), "--metrics-file", Metrics(), "--quiet"},
                                 "bad");
    ASSERT_EQ(bad.code, 1) << bad.out << bad.err;
    ExpectPromtoolAccepts("bad");
    ExpectOnlyTheMetricsFile();
    const std::string badText = testsupport::ReadWholeFile(Metrics());
    s = Samples(badText);
    EXPECT_EQ(s["dbbackup_last_run_success{command=\"backup\"}"], "0") << badText;
    EXPECT_EQ(s["dbbackup_last_run_exit_code{command=\"backup\"}"], "1");
    EXPECT_EQ(s["dbbackup_last_run_info{command=\"backup\",result=\"unreachable\"}"], "1") << badText;
    EXPECT_EQ(s["dbbackup_host_clean{command=\"backup\",host=\"be\\\"ta\\\\x\"}"], "0") << badText;
    EXPECT_EQ(s.count("dbbackup_backup_size_bytes{command=\"backup\"}"), 0u) << "no backup, no size";
    EXPECT_EQ(s["dbbackup_last_success_timestamp_seconds{command=\"backup\"}"], goodEnd) << badText;
    EXPECT_NE(s["dbbackup_last_run_end_timestamp_seconds{command=\"backup\"}"], "");
}

// verify, of a good backup and of one that is missing.
TEST_F(MetricsFile, Verify) {
    StartHost({"alpha", 101, 1});
    std::vector<std::string> args = BackupArgs({"alpha"});
    args.push_back("--quiet");
    ASSERT_EQ(RunCtl(args, "backup").code, 0);

    const CtlResult good = RunCtl({"verify", Out(), "--metrics-file", Metrics()}, "verify");
    ASSERT_EQ(good.code, 0) << good.out << good.err;
    ExpectPromtoolAccepts("verify");
    std::map<std::string, std::string> s = Samples(testsupport::ReadWholeFile(Metrics()));
    EXPECT_EQ(s["dbbackup_last_run_success{command=\"verify\"}"], "1");
    struct stat st;
    ASSERT_EQ(::stat(Out().c_str(), &st), 0);
    EXPECT_EQ(s["dbbackup_backup_size_bytes{command=\"verify\"}"], std::to_string(st.st_size));
    const std::string goodEnd = s["dbbackup_last_run_end_timestamp_seconds{command=\"verify\"}"];

    const CtlResult missing = RunCtl({"verify", m_dir.File("none.db"), "--metrics-file", Metrics()}, "missing");
    ASSERT_EQ(missing.code, 1) << missing.out << missing.err;
    ExpectPromtoolAccepts("missing");
    ExpectOnlyTheMetricsFile();
    s = Samples(testsupport::ReadWholeFile(Metrics()));
    EXPECT_EQ(s["dbbackup_last_run_success{command=\"verify\"}"], "0");
    EXPECT_EQ(s["dbbackup_last_run_info{command=\"verify\",result=\"failed\"}"], "1");
    EXPECT_EQ(s["dbbackup_last_success_timestamp_seconds{command=\"verify\"}"], goodEnd);
}

// A metrics file that cannot be written (its directory is missing): the
// backup stands, the exit code says the output was lost.
TEST_F(MetricsFile, UnwritableFileIsAnErrorAfterTheBackup) {
    StartHost({"alpha", 101, 1});
    std::vector<std::string> args = BackupArgs({"alpha"});
    args.insert(args.end(), {"--metrics-file", m_dir.File("missing/dbbackup.prom"), "--quiet"});
    const CtlResult run = RunCtl(args, "run");
    EXPECT_EQ(run.code, 7) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("the metrics file was not written"));
    EXPECT_TRUE(FileExists(Out()));
}

}  // namespace
}  // namespace e2e
