// SIGTERM while the copy is verified: the backup ends with 130 and the
// report says interrupted, never ok (the checks an interrupt cut short vouch
// for nothing). The database is large enough that its verification, the
// publication and the manifest take far longer than the test needs to see
// the step begin and send the signal; a signal that lands after the
// verification still ends the run with 130.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "e2e/DrillFixture.h"

namespace e2e {
namespace {

using std::chrono::seconds;

class InterruptedVerify : public DrillFixture {};

TEST_F(InterruptedVerify, SigtermDuringVerificationEndsWith130) {
    MakeBallast(30000);  // about 120 MB
    StartHost({"alpha", 101, 2});
    std::vector<std::string> args = BackupArgs({"alpha"});
    args.push_back("--json");
    auto ctl = StartCtl(args);
    ASSERT_TRUE(Eventually(seconds(120), [&] {
        return testsupport::ReadWholeFile(ctl->StderrPath()).find("verifying the copy") != std::string::npos;
    })) << testsupport::ReadWholeFile(ctl->StderrPath());
    ctl->Signal(SIGTERM);
    const CtlResult run = Finish(*ctl, seconds(60));
    EXPECT_EQ(run.code, 130) << run.out << run.err;
    nlohmann::json report;
    try {
        report = nlohmann::json::parse(run.out);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(report.value("result", ""), "interrupted") << run.out;
    EXPECT_EQ(report["clear"], "cleared") << run.out;
}

}  // namespace
}  // namespace e2e
