// A controller that dies in the middle of a backup (SIGKILL: no clean-up of
// its own). The host's functions stay blocked while the announcement stands
// and the clock is below 2400, and then go on by themselves once the
// announcement is cleared or the clock passes 2400.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/DrillFixture.h"

namespace e2e {
namespace {

using std::chrono::seconds;

struct ResumeCase {
    const char* name;
    // What the operator (or time) does after the controller died.
    std::vector<std::string> step;  // dbbackupctl arguments; "{db}" is replaced by the database path
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ControllerKilled : public DrillFixture, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ControllerKilled, HostsStayBlockedUntilTheBackupStateEndsThenResumeOnTheirOwn) {
    // Polls every 3 s, so the host follows the database quickly.
    m_env["DBBACKUP_LOGTASK_PERIOD_UNIT_MS"] = "100";
    // The stubborn function keeps the host from answering, so the controller
    // is still waiting when it is killed.
    StartHost({"alpha", 101, 1, 3, true});
    EXPECT_TRUE(Eventually(seconds(30), [&] { return RowsOf("alpha") >= 2 * kRowsPerUnit; }));

    auto ctl = StartCtl({"backup", "--db", Db(), "--out", Out(), "--ago", "100", "--socket",
                         "alpha=" + Socket("alpha")});
    ASSERT_TRUE(Eventually(seconds(30), [&] {
        return testsupport::ReadWholeFile(ctl->StderrPath()).find("waiting for alpha") != std::string::npos;
    })) << testsupport::ReadWholeFile(ctl->StderrPath());
    ctl->Signal(SIGKILL);
    ctl->Wait(seconds(10));
    ASSERT_EQ(Announcements(Db()), 1) << "a killed controller cannot have cleared its announcement";

    // Functions that were mid-unit finish it and suspend at their next
    // check (each traces its first wait); after that no worker of the host
    // writes while the backup stands.
    std::set<std::string> suspended;
    const bool allSuspended = Eventually(seconds(60), [&] {
        const std::string trace = testsupport::ReadWholeFile(TraceFile("alpha"));
        const std::string marker = "[DBBackupGuardFrame::Suspent] strAppFuncHandle: ";
        for (std::size_t at = trace.find(marker); at != std::string::npos; at = trace.find(marker, at + 1)) {
            const std::size_t begin = at + marker.size();
            suspended.insert(trace.substr(begin, trace.find('\n', begin) - begin));
        }
        return suspended.size() == 3;
    });
    ASSERT_TRUE(allSuspended) << suspended.size() << " of 3 workers suspended";
    const std::int64_t blockedSince = NowMillis();
    std::this_thread::sleep_for(seconds(4));
    std::set<std::int64_t> writers = WorkersWritingAfter("alpha", blockedSince);
    writers.erase(0);  // the stubborn function never checks
    EXPECT_TRUE(writers.empty()) << writers.size() << " workers wrote while the backup blocked them";

    std::vector<std::string> step = GetParam().step;
    for (std::string& arg : step) {
        if (arg == "{db}") arg = Db();
    }
    const CtlResult done = RunCtl(step, "step");
    ASSERT_EQ(done.code, 0) << done.out << done.err;
    ExpectWorkersResume("alpha", {1, 2, 3}, NowMillis());
}

INSTANTIATE_TEST_SUITE_P(
    ResumePaths, ControllerKilled,
    ::testing::Values(ResumeCase{"AnnouncementCleared", {"clear", "--db", "{db}"}},
                      // Dating the announcement 2395 s back stands for the
                      // time passing: the next polls read 2400 and more.
                      ResumeCase{"ClockPasses2400", {"announce", "--db", "{db}", "--ago", "2395"}}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
