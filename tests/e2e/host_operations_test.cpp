// The example host as an operator runs it for long: its trace rotated by
// size.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "e2e/DrillFixture.h"

namespace e2e {
namespace {

using std::chrono::seconds;

class HostOperations : public DrillFixture {};

// Every line of a trace file whole: decorated, ended by a line end; returns
// the number of lines, or -1 after a failure.
int WholeLines(const std::string& path, std::string* lastLine) {
    static const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|INFO) \d+ .*$)");
    const std::string text = testsupport::ReadWholeFile(path);
    if (!text.empty() && text.back() != '\n') {
        ADD_FAILURE() << path << " ends in a cut line";
        return -1;
    }
    std::istringstream in(text);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, kLine)) {
            ADD_FAILURE() << path << ": not a whole trace line: " << line;
            return -1;
        }
        ++lines;
        if (lastLine != nullptr) *lastLine = line;
    }
    return lines;
}

TEST_F(HostOperations, TraceRotatesBySizeKeepingTwoFilesOfWholeLines) {
    HostSetup setup{"alpha", 101, 7};
    setup.extraArgs = {"--trace-max-size", "1K", "--trace-keep", "2"};
    Process& host = StartHost(setup);
    const std::string trace = TraceFile("alpha");
    // The guard's lines of three workers fill a KiB within moments; the
    // second rotation leaves FILE.2.
    ASSERT_TRUE(Eventually(seconds(30), [&] { return FileExists(trace + ".2"); }));
    // A backup on the way, with the trace rotating beside it.
    const CtlResult ctl = RunCtl(BackupArgs({"alpha"}));
    ASSERT_EQ(ctl.code, 0) << ctl.out << ctl.err;

    host.Signal(SIGTERM);
    ASSERT_EQ(host.Wait(seconds(30)), 0) << testsupport::ReadWholeFile(m_dir.File("alpha.err"));

    EXPECT_FALSE(FileExists(trace + ".3"));
    for (const std::string& rotated : {trace + ".1", trace + ".2"}) {
        EXPECT_GE(std::filesystem::file_size(rotated), 1024u) << rotated;
        EXPECT_GT(WholeLines(rotated, nullptr), 0) << rotated;
    }
    // The host's last line closes the newest file that has lines (a
    // rotation may have come right after it).
    std::string last;
    const int current = WholeLines(trace, &last);
    ASSERT_GE(current, 0);
    if (current == 0) WholeLines(trace + ".1", &last);
    EXPECT_NE(last.find("[dbbackup-host] stopped: "), std::string::npos) << last;
}

}  // namespace
}  // namespace e2e
