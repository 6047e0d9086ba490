// Function-handle registries of the coordination state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ProxyFixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using RegistryTest = dbftest::ProxyTest;

// The two registries are independent: the same handle may stand in both, and only a repeat within
// one of them is traced and dropped. The trace wording differs between the two, so both messages
// are pinned.
TEST_F(RegistryTest, DuplicatePushTracesAndKeepsOneEntry) {
    Proxy().PushAppFuncHandle("Sync_1");
    Proxy().PushAppFuncHandle("Sync_1");
    Proxy().PushSuspentFuncHandle("Sync_1");
    Proxy().PushSuspentFuncHandle("Sync_1");
    EXPECT_THAT(trace->Texts(),
                ElementsAre("[CDBBackupFrameProxy::PushAppFuncHandle] strAppFuncHandle Sync_1 already exists.",
                            "[CDBBackupFrameProxy::PushSuspentFuncHandle] SuspentFuncHandle Sync_1 already exists."));
    const dbftest::Registries r = Read();
    EXPECT_THAT(r.running, ElementsAre("Sync_1"));
    EXPECT_THAT(r.suspended, ElementsAre("Sync_1"));
}

TEST_F(RegistryTest, EraseOfMissingHandleTracesAndChangesNothing) {
    // Each handle is put in one registry and erased from the other, so an erase that looked in the
    // wrong list would remove an entry and leave no trace.
    Proxy().PushAppFuncHandle("A_1");
    Proxy().PushSuspentFuncHandle("B_1");
    Proxy().EraseAppFuncHandle("B_1");
    Proxy().EraseSuspentFuncHandle("A_1");
    EXPECT_THAT(trace->Texts(),
                ElementsAre("[CDBBackupFrameProxy::EraseAppFuncHandle] strAppFuncHandle B_1 not found.",
                            "[CDBBackupFrameProxy::EraseSuspentFuncHandle] SuspentFuncHandle A_1 not found."));
    const dbftest::Registries r = Read();
    EXPECT_THAT(r.running, ElementsAre("A_1"));
    EXPECT_THAT(r.suspended, ElementsAre("B_1"));
}

TEST_F(RegistryTest, EraseKeepsTheOrderOfTheOthers) {
    for (const char* h : {"a_1", "b_1", "c_1"}) {
        Proxy().PushAppFuncHandle(h);
        Proxy().PushSuspentFuncHandle(h);
    }
    // Erasing the middle entry is what tells an order-keeping erase from one that moves the last
    // entry into the gap.
    Proxy().EraseAppFuncHandle("b_1");
    Proxy().EraseSuspentFuncHandle("b_1");
    const dbftest::Registries r = Read();
    EXPECT_THAT(r.running, ElementsAre("a_1", "c_1"));
    EXPECT_THAT(r.suspended, ElementsAre("a_1", "c_1"));
    EXPECT_THAT(trace->Texts(), IsEmpty());
}

TEST_F(RegistryTest, HandlesAreComparedByExactBytes) {
    Proxy().PushAppFuncHandle("Sync_7");
    Proxy().PushAppFuncHandle("sync_7");
    // The trailing space makes this a third handle, just as the letter case makes the second.
    Proxy().PushAppFuncHandle("Sync_7 ");
    Proxy().PushSuspentFuncHandle("SYNC_7");
    EXPECT_THAT(trace->Texts(), IsEmpty());
    // The suspended SYNC_7 matches none of the running handles, so it cancels none of them.
    EXPECT_TRUE(Proxy().IsAnyAppRunning());
    Proxy().EraseAppFuncHandle("SYNC_7");
    EXPECT_EQ(trace->Texts().size(), 1u);
    EXPECT_THAT(Read().running, ElementsAre("Sync_7", "sync_7", "Sync_7 "));
}

// Long handles of one function on many threads share their name and
// differ at the end; others differ anywhere else. Every byte counts.
TEST_F(RegistryTest, HandlesDifferingInAnyOneByteAreDifferent) {
    const std::string base = "ReportExport_140234567890123";
    // Besides the 28-byte base these are short handles of 0, 1, 2 and 8 bytes; the empty string
    // counts as a handle like the others.
    std::vector<std::string> handles = {base, "", "x", "xy", "xyz_1234"};
    for (std::size_t i = 0; i < base.size(); ++i) {
        std::string other = base;
        // Each variant changes one byte at its own position, so it differs from the base and from
        // every other variant. With 28 variants and the 5 handles above, 33 are pushed.
        other[i] = static_cast<char>(other[i] + 1);
        handles.push_back(other);
    }
    for (const std::string& h : handles) Proxy().PushAppFuncHandle(h);
    for (const std::string& h : handles) Proxy().PushSuspentFuncHandle(h);
    EXPECT_THAT(trace->Texts(), IsEmpty()) << "no two of them are equal";
    EXPECT_EQ(Read().running, handles);
    // Every running handle has its exact match among the suspended ones, so nothing counts as
    // running.
    EXPECT_FALSE(Proxy().IsAnyAppRunning());

    // Each one is found again, and only itself.
    for (const std::string& h : handles) Proxy().PushAppFuncHandle(h);
    // The trace was empty until now, so one line per handle means that each repeated push was
    // refused.
    EXPECT_EQ(trace->Texts().size(), handles.size());
    // Only the base loses its suspended entry. A comparison that skipped a byte would match it to
    // the variant changed at that byte and wrongly report that nothing runs.
    Proxy().EraseSuspentFuncHandle(base);
    EXPECT_TRUE(Proxy().IsAnyAppRunning());
    for (const std::string& h : handles) Proxy().EraseAppFuncHandle(h);
    EXPECT_THAT(Read().running, IsEmpty());
    // Erasing from the running registry leaves the suspended one alone: 33 entries less the base.
    EXPECT_EQ(Read().suspended.size(), handles.size() - 1);
}

// The order in which a function's handle passes through the registries: running, suspended,
// released, finished. The verdict flips at each step, and a correct order leaves no trace.
TEST_F(RegistryTest, FullLifecycleOfOneHandle) {
    Proxy().PushAppFuncHandle("f_9");
    EXPECT_TRUE(Proxy().IsAnyAppRunning());
    Proxy().PushSuspentFuncHandle("f_9");
    EXPECT_FALSE(Proxy().IsAnyAppRunning());
    Proxy().EraseSuspentFuncHandle("f_9");
    EXPECT_TRUE(Proxy().IsAnyAppRunning());
    Proxy().EraseAppFuncHandle("f_9");
    EXPECT_FALSE(Proxy().IsAnyAppRunning());
    const dbftest::Registries r = Read();
    EXPECT_THAT(r.running, IsEmpty());
    EXPECT_THAT(r.suspended, IsEmpty());
    EXPECT_THAT(trace->Texts(), IsEmpty());
}

// A case is true when at least one running handle has no equal among the suspended ones. Order
// does not matter, and a suspended handle that is not running adds nothing.
struct RunningCase {
    std::vector<std::string> running;
    std::vector<std::string> suspended;
    bool expected;
};

TEST_F(RegistryTest, IsAnyAppRunningTable) {
    const RunningCase cases[] = {
        {{}, {}, false},
        {{"a"}, {"a"}, false},
        {{"a", "b"}, {"a"}, true},
        {{}, {"x"}, false},
        {{"a"}, {}, true},
        {{"a", "b"}, {"b", "a"}, false},
        {{"a", "b", "c"}, {"a", "b"}, true},
    };
    for (const RunningCase& c : cases) {
        // Starts each case with empty registries. Otherwise handles such as "a" would be pushed
        // twice, and the duplicate traces would break the check after the loop.
        DBBACKUP_FRAME::CDBBackupFrameProxy::Destroy();
        for (const std::string& h : c.running) Proxy().PushAppFuncHandle(h);
        for (const std::string& h : c.suspended) Proxy().PushSuspentFuncHandle(h);
        EXPECT_EQ(Proxy().IsAnyAppRunning(), c.expected)
            << "running " << ::testing::PrintToString(c.running) << " suspended "
            << ::testing::PrintToString(c.suspended);
    }
    EXPECT_THAT(trace->Texts(), IsEmpty());
}

// The running handles are listed first, then the suspended ones, each in push order. The label
// appears only on the entry lines, not on the begin and end lines.
TEST_F(RegistryTest, TraceListingFrameWithEntries) {
    Proxy().PushAppFuncHandle("a_1");
    Proxy().PushAppFuncHandle("b_2");
    Proxy().PushSuspentFuncHandle("b_2");
    Proxy().TraceAppFuncHandle("L");
    EXPECT_THAT(trace->Texts(),
                ElementsAre("[TraceAppFuncHandle.m_vecAppFuncHandle] begin ------------------",
                            "[TraceAppFuncHandle.m_vecAppFuncHandle][L]: a_1",
                            "[TraceAppFuncHandle.m_vecAppFuncHandle][L]: b_2",
                            "[TraceAppFuncHandle.m_vecAppFuncHandle] end ------------------",
                            "[TraceAppFuncHandle.m_vecSuspentFuncHandle] begin ------------------",
                            "[TraceAppFuncHandle.m_vecSuspentFuncHandle][L]: b_2",
                            "[TraceAppFuncHandle.m_vecSuspentFuncHandle] end ------------------"));
}

TEST_F(RegistryTest, TraceListingWithEmptyLabelAndEmptyRegistries) {
    Proxy().TraceAppFuncHandle("");
    EXPECT_THAT(trace->Texts(),
                ElementsAre("[TraceAppFuncHandle.m_vecAppFuncHandle] begin ------------------",
                            "[TraceAppFuncHandle.m_vecAppFuncHandle] end ------------------",
                            "[TraceAppFuncHandle.m_vecSuspentFuncHandle] begin ------------------",
                            "[TraceAppFuncHandle.m_vecSuspentFuncHandle] end ------------------"));
    // Drops the four frame lines of the first listing, so the indexes below count from the second.
    trace->Clear();
    Proxy().PushAppFuncHandle("x_1");
    Proxy().PushSuspentFuncHandle("y_1");
    Proxy().TraceAppFuncHandle("");
    const std::vector<std::string> lines = trace->Texts();
    // Two frames of two lines plus one entry each. An ASSERT, because the entries are then read at
    // indexes 1 and 4. An empty label still prints its brackets.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "[TraceAppFuncHandle.m_vecAppFuncHandle][]: x_1");
    EXPECT_EQ(lines[4], "[TraceAppFuncHandle.m_vecSuspentFuncHandle][]: y_1");
}

TEST_F(RegistryTest, HandleTextWithFormatCharactersIsTracedLiterally) {
    // The second push is the one that traces. If the handle were used as a format string, %s and
    // %n would read and write through arguments that do not exist.
    Proxy().PushAppFuncHandle("%s%n%d_1");
    Proxy().PushAppFuncHandle("%s%n%d_1");
    EXPECT_THAT(trace->Texts(),
                ElementsAre("[CDBBackupFrameProxy::PushAppFuncHandle] strAppFuncHandle %s%n%d_1 already exists."));
}

}  // namespace
