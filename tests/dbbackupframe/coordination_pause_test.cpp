// The reliable-event pause list and what reaches the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/reliableevent/ReliableEventService.h"
#include "support/ProxyFixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using NSTE_util::BackupPauseCall;

namespace {

using Ids = std::vector<std::int32_t>;

// Drives the pause list through the proxy and checks the calls the service recorded. Two states
// look alike but differ: with no request the service is never called, while a request with an
// empty list means all events.
class PauseListTest : public dbftest::ProxyTest {
protected:
    void SetUp() override {
        dbftest::ProxyTest::SetUp();
        // The record is kept by the service, not the proxy, so calls made earlier would be counted
        // here.
        NSTE_util::ProcessReliableEventService().ClearBackupCalls();
    }
    static std::vector<BackupPauseCall> Calls() {
        return NSTE_util::ProcessReliableEventService().BackupCalls();
    }
    // The list the service receives on the next pause.
    Ids PausedList() {
        // Clearing first makes the new pause the only recorded call, but it also discards the
        // earlier ones. Tests must check those before calling this.
        NSTE_util::ProcessReliableEventService().ClearBackupCalls();
        Proxy().PauseEvent();
        const std::vector<BackupPauseCall> calls = Calls();
        EXPECT_EQ(calls.size(), 1u);
        // Guards the index below. The empty list returned here equals the expected value for all
        // events, so it is the size check above that reports a missing call.
        if (calls.empty()) return {};
        EXPECT_EQ(calls[0].kind, BackupPauseCall::Pause);
        return calls[0].ids;
    }
    // Taken by value, so the copy made before the call reveals any change to the list handed over.
    void Append(Ids ids) {
        const Ids before = ids;
        Proxy().AppendPauseEvent(ids);
        EXPECT_EQ(ids, before) << "the caller's list must stay unchanged";
    }
};

TEST_F(PauseListTest, WithoutRequestNothingReachesTheService) {
    for (int i = 0; i < 3; ++i) {
        Proxy().PauseEvent();
        Proxy().ResumeEvent();
    }
    // The begin and the end pause and resume too, so they must stay just as silent without a
    // request.
    Proxy().OnBeginDBBackup();
    Proxy().OnEndDBBackup();
    EXPECT_THAT(Calls(), IsEmpty());
}

struct TransitionCase {
    const char* name;
    std::vector<Ids> requests;
    Ids expected;  // empty: all events
};

TEST_F(PauseListTest, RequestTransitions) {
    const TransitionCase cases[] = {
        {"empty: all events", {{}}, {}},
        {"listed", {{5}}, {5}},
        {"all stays all", {{}, {5}}, {}},
        {"listed widened to all", {{5}, {}}, {}},
        {"listed extended, duplicates kept", {{5, 7}, {7, 9}}, {5, 7, 7, 9}},
        {"all stays all after many", {{}, {1}, {}, {2, 3}}, {}},
    };
    for (const TransitionCase& c : cases) {
        // Drops the requests of the previous case. Without it the first case, all events, would
        // stick and the second would give an empty list instead of 5.
        DBBACKUP_FRAME::CDBBackupFrameProxy::Destroy();
        for (const Ids& r : c.requests) Append(r);
        EXPECT_EQ(PausedList(), c.expected) << c.name;
    }
}

TEST_F(PauseListTest, EveryPauseGetsItsOwnEqualCopy) {
    Append({3, 4});
    Proxy().PauseEvent();
    Proxy().PauseEvent();
    const std::vector<BackupPauseCall> calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ids, (Ids{3, 4}));
    EXPECT_EQ(calls[1].ids, (Ids{3, 4}));
    // Later requests do not change what the service already received.
    Append({8});
    // Must come before PausedList, which clears the record.
    EXPECT_EQ(Calls()[0].ids, (Ids{3, 4}));
    EXPECT_EQ(PausedList(), (Ids{3, 4, 8}));
}

TEST_F(PauseListTest, ResumeReachesTheServiceOnceRequestedEvenWithoutPause) {
    Append({});
    // No pause came before: the request alone is enough for a resume to be passed on.
    Proxy().ResumeEvent();
    const std::vector<BackupPauseCall> calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, BackupPauseCall::Resume);
}

TEST_F(PauseListTest, BeginPausesAndEndResumes) {
    // The request has to exist before the begin, or neither call would reach the service.
    Append({11});
    Proxy().OnBeginDBBackup();
    Proxy().OnEndDBBackup();
    const std::vector<BackupPauseCall> calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, BackupPauseCall::Pause);
    EXPECT_EQ(calls[0].ids, (Ids{11}));
    EXPECT_EQ(calls[1].kind, BackupPauseCall::Resume);
}

}  // namespace
