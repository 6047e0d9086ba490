// The host's function-listing command, dispatched as the control socket
// dispatches it, against the module's real registries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "platform/asn/AsnType.h"
#include "platform/asn/asn_frame_listing.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/ovex/OvexCommand.h"
#include "channel/ControlFrame.h"
#include "platform/testing/CaptureTraceSink.h"
#include "platform/testing/ScriptedBackupClock.h"
#include "tools/common/FuncListing.h"
#include "tools/ctl/HostListing.h"
#include "tools/host/FuncListing.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using DBBACKUP_FRAME::CDBBackupFrameProxy;

class FuncListingCommand : public ::testing::Test {
protected:
    void SetUp() override {
        trace = std::make_shared<FrameUtil::CaptureTraceSink>();
        FrameUtil::SetTraceSink(trace);
        FrameUtil::SetBackupClockSource(std::make_shared<FrameUtil::ScriptedBackupClock>());
        ASSERT_TRUE(host::ServeFuncListing());
    }
    void TearDown() override {
        FrameUtil::SetBackupClockSource(nullptr);
        FrameUtil::SetTraceSink(nullptr);
    }

    // Dispatches the command and decodes the answer.
    asn_frame_dbbackup::AsnFuncListingRes Ask() {
        const std::vector<std::uint8_t> request = AsnEncodeMessage(asn_frame_dbbackup::AsnFuncListingReq());
        std::vector<std::uint8_t> response;
        std::string error;
        EXPECT_EQ(OvexDispatchCommand(tools::kFuncListingCode, request.data(), request.size(), response, error),
                  OVEX_SUCCESS)
            << error;
        asn_frame_dbbackup::AsnFuncListingRes answer;
        AsnDecodeMessage(answer, response.data(), response.size());
        return answer;
    }

    static std::vector<std::string> Lines(const asn_frame_dbbackup::AsnFuncListingRes& answer) {
        std::vector<std::string> lines;
        for (const AsnOctetString& line : answer.lines) lines.push_back(line.Value());
        return lines;
    }

    std::shared_ptr<FrameUtil::CaptureTraceSink> trace;
};

TEST_F(FuncListingCommand, AnswersBothRegistriesAndKeepsThemOutOfTheTrace) {
    CDBBackupFrameProxy& proxy = *CDBBackupFrameProxy::Instance();
    proxy.PushAppFuncHandle("WriteWorkRows_11");
    proxy.PushAppFuncHandle("StubbornWriter_12");
    proxy.PushSuspentFuncHandle("WriteWorkRows_11");
    trace->Clear();

    const asn_frame_dbbackup::AsnFuncListingRes answer = Ask();
    EXPECT_EQ(answer.omitted.Value(), 0);
    ctl::FuncListing listing;
    std::string error;
    ASSERT_TRUE(ctl::ParseFuncListing(Lines(answer), tools::kFuncListingLabel, true, listing, error)) << error;
    EXPECT_THAT(listing.running, ElementsAre("WriteWorkRows_11", "StubbornWriter_12"));
    EXPECT_THAT(listing.suspended, ElementsAre("WriteWorkRows_11"));
    EXPECT_THAT(listing.Holding(), ElementsAre("StubbornWriter_12"));
    // The trace got one line about it and none of the listing.
    EXPECT_THAT(trace->Texts(), ElementsAre("[dbbackup-host] function listing served: 7 lines, 0 left out"));

    proxy.EraseSuspentFuncHandle("WriteWorkRows_11");
    proxy.EraseAppFuncHandle("WriteWorkRows_11");
    proxy.EraseAppFuncHandle("StubbornWriter_12");
}

// Lines of other threads reach the trace while the listing is captured.
// The other thread traces a line after each listing, while the next one
// runs, so that its lines neither depend on when it is scheduled (on a
// loaded machine it may not run at all during a fixed number of listings)
// nor pile up without bound while the listings wait for a core.
TEST_F(FuncListingCommand, OtherThreadsTraceAsUsualMeanwhile) {
    constexpr int kListings = 20;
    std::mutex mutex;
    std::condition_variable changed;
    int listed = 0;     // guarded by mutex
    bool stop = false;  // guarded by mutex
    int traced = 0;     // guarded by mutex
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (int seen = 0; !stop; seen = listed) {
            lock.unlock();
            FrameUtil::Trace("other thread");
            lock.lock();
            ++traced;
            changed.notify_all();
            changed.wait(lock, [&] { return stop || listed != seen; });
        }
    });
    for (int i = 0; i < kListings; ++i) {
        Ask();
        std::lock_guard<std::mutex> lock(mutex);
        ++listed;
        changed.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The line after the last listing, so every listing had one traced meanwhile or after.
        changed.wait(lock, [&] { return traced >= 2; });
        stop = true;
        changed.notify_all();
    }
    other.join();
    std::size_t others = 0;
    for (const std::string& line : trace->Texts()) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("[TraceAppFuncHandle.")));
        if (line == "other thread") ++others;
    }
    EXPECT_GE(others, 2u);
}

TEST_F(FuncListingCommand, CodeTakenAlreadyIsRefused) {
    // SetUp registered it; the registration is kept, so asking again says yes.
    EXPECT_TRUE(host::ServeFuncListing());
    const std::vector<std::uint32_t> codes = OvexRegisteredCmdCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), tools::kFuncListingCode), 1);
}

// An answer that would not fit one frame keeps the lines that fit, in order,
// and counts the rest.
TEST(FillFuncListing, CutsAtTheFrameAndCountsTheRest) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) lines.push_back(std::string(100, 'a') + std::to_string(i));
    asn_frame_dbbackup::AsnFuncListingRes answer;
    host::FillFuncListing(lines, answer);
    ASSERT_GT(answer.lines.size(), 0u);
    ASSERT_LT(answer.lines.size(), lines.size());
    EXPECT_EQ(answer.omitted.Value(), static_cast<std::int64_t>(lines.size() - answer.lines.size()));
    for (std::size_t i = 0; i < answer.lines.size(); ++i) EXPECT_EQ(answer.lines[i].Value(), lines[i]);
    const std::vector<std::uint8_t> encoded = AsnEncodeMessage(answer);
    EXPECT_LE(encoded.size(), ovexctl::kMaxFrameBody);
    // One more line would not have fit.
    answer.lines.emplace_back(lines[answer.lines.size()]);
    EXPECT_GT(AsnEncodeMessage(answer).size(), ovexctl::kMaxFrameBody - 32);

    asn_frame_dbbackup::AsnFuncListingRes small;
    host::FillFuncListing({"a", "b"}, small);
    EXPECT_EQ(small.lines.size(), 2u);
    EXPECT_EQ(small.omitted.Value(), 0);
}

}  // namespace
