// Backup clock, its verdicts, and the begin and end of the backup state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "support/ProxyFixture.h"
#include "platform/testing/ScriptedBackupClock.h"

using FrameUtil::ScriptedBackupClock;

namespace {

using ClockTest = dbftest::ProxyTest;

// One stored clock value with the three verdicts it must give. The rows sit on both sides of each
// limit: blocking holds from 0 to 2399, the function timeout from 600 up, and the backup timeout
// from 2400 up.
struct VerdictCase {
    std::int32_t clock;
    bool block;
    bool appTimeout;
    bool backupTimeout;
};

TEST_F(ClockTest, VerdictTable) {
    const VerdictCase cases[] = {
        {INT32_MIN, false, false, false},
        {-5, false, false, false},
        {-1, false, false, false},
        {0, true, false, false},
        {599, true, false, false},
        {600, true, true, false},
        {2399, true, true, false},
        {2400, false, true, true},
        {INT32_MAX, false, true, true},
    };
    // The rows share one proxy, so each verdict must follow from the value just stored. From 2399
    // to 2400 the block drops while the function timeout stays true.
    for (const VerdictCase& c : cases) {
        Proxy().SetTimeFlag(c.clock);
        EXPECT_EQ(Proxy().GetTimeFlag(), c.clock);
        EXPECT_EQ(Proxy().IsBlock(), c.block) << "clock " << c.clock;
        EXPECT_EQ(Proxy().IsAppTimeout(), c.appTimeout) << "clock " << c.clock;
        EXPECT_EQ(Proxy().IsDBBackupTimeout(), c.backupTimeout) << "clock " << c.clock;
    }
    EXPECT_THAT(trace->Texts(), ::testing::IsEmpty());
}

TEST_F(ClockTest, ConstructorStoresTheFirstRead) {
    clock->Set(ScriptedBackupClock::Value(42));
    // The first Proxy() call creates the object and reads the clock, so the script must be set
    // before it. GetTimeFlag itself reads nothing, hence one call.
    EXPECT_EQ(Proxy().GetTimeFlag(), 42);
    EXPECT_EQ(clock->Calls(), 1);
}

TEST_F(ClockTest, ConstructorWithFailedUntouchedReadStartsAtMinusOne) {
    // This failure writes no value, so the -1 comes from the preset.
    clock->Set(ScriptedBackupClock::Failure());
    EXPECT_EQ(Proxy().GetTimeFlag(), -1);
}

TEST_F(ClockTest, ConstructorStoresWhatAFailingReadWrote) {
    // The status is not examined: a value written by a failing read is kept.
    clock->Set(ScriptedBackupClock::Step{77, 3u, true});
    EXPECT_EQ(Proxy().GetTimeFlag(), 77);
}

TEST_F(ClockTest, BeginReadsAndStoresTheClock) {
    // Creation consumes the first step and OnBeginDBBackup the second.
    clock->Push(ScriptedBackupClock::Value(-1));
    clock->Push(ScriptedBackupClock::Value(130));
    EXPECT_EQ(Proxy().GetTimeFlag(), -1);
    Proxy().OnBeginDBBackup();
    EXPECT_EQ(Proxy().GetTimeFlag(), 130);
    EXPECT_TRUE(Proxy().IsBlock());
    EXPECT_EQ(clock->Calls(), 2);
}

TEST_F(ClockTest, BeginWithFailedReadDropsAnEarlierBackupValue) {
    clock->Push(ScriptedBackupClock::Value(300));
    clock->Push(ScriptedBackupClock::Failure());
    EXPECT_EQ(Proxy().GetTimeFlag(), 300);
    Proxy().OnBeginDBBackup();
    // Keeping 300 would still block, so a failed read at the begin must end at -1.
    EXPECT_EQ(Proxy().GetTimeFlag(), -1);
    EXPECT_FALSE(Proxy().IsBlock());
}

TEST_F(ClockTest, EndSetsMinusOneUntilTheNextStore) {
    clock->Set(ScriptedBackupClock::Value(700));
    Proxy().OnBeginDBBackup();
    ASSERT_TRUE(Proxy().IsAppTimeout());
    Proxy().OnEndDBBackup();
    EXPECT_EQ(Proxy().GetTimeFlag(), -1);
    EXPECT_FALSE(Proxy().IsBlock());
    EXPECT_FALSE(Proxy().IsAppTimeout());
    EXPECT_FALSE(Proxy().IsDBBackupTimeout());
    // The end is no latch: a later store of 710, past 600, brings the timeout back.
    Proxy().SetTimeFlag(710);
    EXPECT_TRUE(Proxy().IsAppTimeout());
    EXPECT_EQ(clock->Calls(), 2);  // the end made no read
}

}  // namespace
