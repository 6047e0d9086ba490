// The function listing of a real dbbackup-host process, asked over its
// control socket while a backup blocks it: one worker suspended, one
// stubborn function running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "e2e/DrillFixture.h"
#include "tools/ctl/HostListing.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class HostListing : public DrillFixture {
protected:
    HostListing() {
        // The poller reads the clock every 300 ms, so a worker suspends soon
        // after the announcement.
        m_env["DBBACKUP_LOGTASK_PERIOD_UNIT_MS"] = "10";
    }

    ctl::FuncListing Ask() {
        ctl::FuncListing listing;
        std::string error;
        const ctl::ListingStatus status = ctl::AskFuncListing(Socket("host1"), std::chrono::seconds(10), listing, error);
        EXPECT_EQ(status, ctl::ListingStatus::Listed) << error;
        return listing;
    }
};

TEST_F(HostListing, NamesTheSuspendedAndTheHoldingFunction) {
    StartHost(HostSetup{"host1", 1, 1, 1, true});
    ASSERT_EQ(RunCtl({"announce", "--db", Db()}, "announce").code, 0);

    ctl::FuncListing listing;
    const bool blocked = Eventually(std::chrono::seconds(20), [&] {
        listing = Ask();
        return listing.suspended.size() == 1;
    });
    ASSERT_TRUE(blocked) << "the worker never suspended";
    ASSERT_EQ(listing.running.size(), 2u);
    EXPECT_THAT(listing.suspended, ElementsAre(StartsWith("WriteWorkRows_")));
    EXPECT_THAT(listing.Holding(), ElementsAre(StartsWith("StubbornWriter_")));
    EXPECT_EQ(listing.omitted, 0);

    // Once the announcement is gone the worker resumes, and the listing
    // follows.
    ASSERT_EQ(RunCtl({"clear", "--db", Db()}, "clear").code, 0);
    const bool resumed = Eventually(std::chrono::seconds(20), [&] {
        listing = Ask();
        return listing.suspended.empty();
    });
    EXPECT_TRUE(resumed);
    EXPECT_THAT(listing.Holding(), ::testing::Contains(StartsWith("StubbornWriter_")));

    // The listings went to the controller, not into the host's trace file.
    Host("host1").Signal(SIGTERM);
    ASSERT_EQ(Host("host1").Wait(std::chrono::seconds(20)), 0);
    const std::string trace = testsupport::ReadWholeFile(TraceFile("host1"));
    EXPECT_THAT(trace, HasSubstr("[dbbackup-host] function listing served: "));
    EXPECT_THAT(trace, Not(HasSubstr("[TraceAppFuncHandle.m_vecAppFuncHandle][listing]")));
}

}  // namespace
}  // namespace e2e
