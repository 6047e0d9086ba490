// Command registry, dispatch and general tasks of the task framework.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/asn/AsnNull.h"
#include "platform/asn/asn_frame_dbbackup.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/ovex/OvexCommand.h"
#include "platform/testing/CaptureTraceSink.h"
#include "support/CaseName.h"
#include "support/Eventually.h"
#include "support/VtableSlot.h"

namespace {

using asn_frame_dbbackup::AsnCleanEnvReq;
using asn_frame_dbbackup::AsnCleanEnvRes;
using Bytes = std::vector<std::uint8_t>;

// A tag byte 0x30 followed by length 0. It decodes as a request with no fields set, so it is the
// smallest body a command with a request factory accepts here.
const Bytes kEmptySequence = {0x30, 0x00};

// Each call hands out a new heap object through a raw pointer, and nothing in these tests deletes
// it.
AsnType* NewReq() {
    return new AsnCleanEnvReq;
}
AsnType* NewRes() {
    return new AsnCleanEnvRes;
}
// A factory that fails by returning null. The RequestFactoryFails case uses it to reach the error
// path before any handler runs.
AsnType* NewNothing() {
    return nullptr;
}
// The name is checked twice: in what RecordingHandler saw and in the error text of the NoHandler
// case. Changing it here means changing both.
OvexGnlTask* NewTask(OvexTaskMgr& mgr) {
    return new OvexGnlTask(mgr, "TestTask");
}

// What the last handler run saw.
struct HandlerRun {
    // Compared with the dispatching thread's id to show that the handler ran elsewhere.
    std::thread::id thread;
    std::string reqType;
    bool resIsNull = true;
    std::string taskName;
    OvexTaskMgr* taskMgr = nullptr;
    // Sampled from inside the handler, so the handler's own task is included: a command running
    // alone sees 1.
    std::size_t running = 0;
};
// Covers handlers adding runs. The tests clear and read g_runs without it, which relies on
// OvexDispatchCommand returning only after the handler is done.
std::mutex g_runMutex;
std::vector<HandlerRun> g_runs;  // guarded by g_runMutex

// Fills a local record first and takes the lock only to append it. A null request or response is
// legal here, because a command may be registered without either factory.
void RecordingHandler(AsnType* pReq, AsnType* pRes, OvexGnlTask* pTask) {
    HandlerRun run;
    run.thread = std::this_thread::get_id();
    run.reqType = pReq != nullptr ? pReq->typeName() : "(null)";
    run.resIsNull = pRes == nullptr;
    run.taskName = pTask->Name();
    run.taskMgr = &pTask->TaskMgr();
    run.running = OvexTaskMgr::Instance().RunningCount();
    // The cast of a null response yields null, so commands without a response skip this. The value
    // 42 is what the dispatch test later decodes from the encoded response.
    if (auto* pCleanRes = dynamic_cast<AsnCleanEnvRes*>(pRes)) pCleanRes->result = 42;
    std::lock_guard<std::mutex> lock(g_runMutex);
    g_runs.push_back(run);
}

// Leaves g_runs alone, so a case using this handler expects 0 recorded runs even though the
// handler was entered. The text "boom" must reappear at the end of the dispatch error.
void ThrowingHandler(AsnType*, AsnType*, OvexGnlTask*) {
    throw std::runtime_error("boom");
}

// The event log is shared by the whole process and keeps what earlier tests caused. A test notes
// the size first and later reads only the tail: with 6 old events and nFirst 6, four new ones come
// back as indexes 6 to 9. nFirst must not exceed the present size.
std::vector<OvexCmdRegistryEvent> EventsSince(std::size_t nFirst) {
    std::vector<OvexCmdRegistryEvent> all = OvexCmdRegistryEvents();
    return std::vector<OvexCmdRegistryEvent>(all.begin() + static_cast<std::ptrdiff_t>(nFirst), all.end());
}

// Compares field by field with EXPECT, so one run reports every field that differs.
void ExpectSameEntry(const OvexAsnCmdEntry& a, const OvexAsnCmdEntry& b) {
    EXPECT_EQ(a.nCmdCode, b.nCmdCode);
    EXPECT_EQ(a.pReqFactory, b.pReqFactory);
    EXPECT_EQ(a.pResFactory, b.pResFactory);
    EXPECT_EQ(a.nCmdAttr, b.nCmdAttr);
    EXPECT_EQ(a.pTaskFactory, b.pTaskFactory);
    EXPECT_EQ(a.pHandler, b.pHandler);
    EXPECT_EQ(a.bCmdFlag, b.bCmdFlag);
}

TEST(OvexCmdRegistry, LogsRegistrationsAndRemovalsInOrderWithTheirArguments) {
    const std::size_t nFirst = OvexCmdRegistryEvents().size();
    // Compared against later, rather than against an empty list, so commands registered elsewhere
    // in the test binary do not disturb the result.
    const std::vector<std::uint32_t> before = OvexRegisteredCmdCodes();
    // The two entries differ in code, response factory, attribute, handler and flag, so an event
    // logged with the other registration's values is noticed.
    const OvexAsnCmdEntry first{7001, &NewReq, &NewRes, 200, &NewTask, &RecordingHandler, false};
    const OvexAsnCmdEntry second{7002, &NewReq, nullptr, 7, &NewTask, &ThrowingHandler, true};
    {
        // Registration lasts as long as the object. The inner scope exists so that both
        // destructors run before the checks that follow it.
        CRegisterAsnCmd_WhenLoadModule regFirst(7001, &NewReq, &NewRes, 200, &NewTask, &RecordingHandler,
                                                false);
        CRegisterAsnCmd_WhenLoadModule regSecond(7002, &NewReq, nullptr, 7, &NewTask, &ThrowingHandler, true);
        EXPECT_TRUE(regFirst.IsRegistered());
        EXPECT_TRUE(regSecond.IsRegistered());

        std::vector<std::uint32_t> expected = before;
        // New codes are expected behind the existing ones in registration order, not merely
        // somewhere in the list.
        expected.insert(expected.end(), {7001, 7002});
        EXPECT_EQ(OvexRegisteredCmdCodes(), expected);
        OvexAsnCmdEntry found;
        ASSERT_TRUE(OvexFindRegisteredCmd(7002, found));
        ExpectSameEntry(found, second);
    }
    EXPECT_EQ(OvexRegisteredCmdCodes(), before);
    OvexAsnCmdEntry found;
    EXPECT_FALSE(OvexFindRegisteredCmd(7001, found));

    const std::vector<OvexCmdRegistryEvent> events = EventsSince(nFirst);
    // Has to stop the test on a mismatch, because the loop below indexes two arrays of four
    // elements by the number of events.
    ASSERT_EQ(events.size(), 4u);
    const OvexCmdRegistryEvent::Kind kinds[] = {
        OvexCmdRegistryEvent::Registered, OvexCmdRegistryEvent::Registered,
        OvexCmdRegistryEvent::Unregistered, OvexCmdRegistryEvent::Unregistered};
    // Removal runs backwards: C++ destroys local objects in reverse order of construction, so 7002
    // leaves the registry before 7001.
    const OvexAsnCmdEntry* entries[] = {&first, &second, &second, &first};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].eKind, kinds[i]) << "event " << i;
        ExpectSameEntry(events[i].entry, *entries[i]);
    }
}

TEST(OvexCmdRegistry, RefusesASecondRegistrationOfACode) {
    auto sink = std::make_shared<FrameUtil::CaptureTraceSink>();
    FrameUtil::SetTraceSink(sink);
    const std::size_t nFirst = OvexCmdRegistryEvents().size();
    CRegisterAsnCmd_WhenLoadModule original(7003, &NewReq, &NewRes, 200, &NewTask, &RecordingHandler, false);
    {
        // Uses a different handler from the original, so a dispatch that reached this registration
        // would fail with an exception instead of succeeding.
        CRegisterAsnCmd_WhenLoadModule duplicate(7003, &NewReq, &NewRes, 200, &NewTask, &ThrowingHandler,
                                                 false);
        EXPECT_FALSE(duplicate.IsRegistered());
    }
    EXPECT_EQ(sink->Texts(), std::vector<std::string>{
                                 "[CRegisterAsnCmd_WhenLoadModule] command 7003 is already registered."});
    // The one event is the original's registration. Neither the refused attempt nor the
    // destruction of the refused object may add an entry.
    EXPECT_EQ(EventsSince(nFirst).size(), 1u);

    // The original registration survives the refused one.
    Bytes response;
    std::string error;
    // The duplicate has been destroyed by now. Had its destructor removed code 7003, this would
    // answer with an unknown command.
    EXPECT_EQ(OvexDispatchCommand(7003, kEmptySequence.data(), kEmptySequence.size(), response, error),
              OVEX_SUCCESS)
        << error;
    // The sink was installed through a free function and not tied to this scope, so it is reset by
    // hand before the next test.
    FrameUtil::SetTraceSink(nullptr);
}

TEST(OvexDispatch, DecodesRunsTheHandlerOnATaskThreadAndEncodesTheResponse) {
    CRegisterAsnCmd_WhenLoadModule reg(7004, &NewReq, &NewRes, 200, &NewTask, &RecordingHandler, false);
    // g_runs is shared by the tests in this file, so the counts below need a clean start.
    g_runs.clear();
    Bytes response;
    // Preset so that the later check proves a successful dispatch clears the error text instead of
    // leaving it alone.
    std::string error = "stale";
    ASSERT_EQ(OvexDispatchCommand(7004, kEmptySequence.data(), kEmptySequence.size(), response, error),
              OVEX_SUCCESS);
    EXPECT_EQ(error, "");

    ASSERT_EQ(g_runs.size(), 1u);
    EXPECT_NE(g_runs[0].thread, std::this_thread::get_id());
    EXPECT_EQ(g_runs[0].reqType, "AsnCleanEnvReq");
    EXPECT_FALSE(g_runs[0].resIsNull);
    EXPECT_EQ(g_runs[0].taskName, "TestTask");
    EXPECT_EQ(g_runs[0].taskMgr, &OvexTaskMgr::Instance());
    EXPECT_EQ(g_runs[0].running, 1u);
    // The handler saw a count of 1, and it is back to 0 here: the task has left the manager by the
    // time the dispatch returns.
    EXPECT_EQ(OvexTaskMgr::Instance().RunningCount(), 0u);

    AsnCleanEnvRes decoded;
    AsnDecodeMessage(decoded, response.data(), response.size());
    // Full round trip: the handler set 42 in the response object, the dispatch encoded it, and the
    // bytes decode to 42 again.
    EXPECT_EQ(decoded.result.Value(), 42);
}

struct DispatchCase {
    const char* name;
    OvexAsnFactory req;
    OvexAsnFactory res;
    OvexGnlTaskFactory task;
    OvexAsnCmdHandler handler;
    // Chosen to hit one decoding rule at a time. In {0x30, 0x00, 0x00} the sequence ends after two
    // bytes, so the third is reported as trailing at offset 2; the oversized body is one byte over
    // the limit, 65536 + 1 = 65537.
    Bytes body;
    OvexErrorCode expected;
    std::string error;
    // Counts runs of RecordingHandler only, since no other handler writes to g_runs.
    std::size_t handlerRuns;
};

class OvexDispatchCases : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(OvexDispatchCases, AnswersWithItsOutcome) {
    const DispatchCase& c = GetParam();
    // The code is fixed because the expected error texts spell out 7005. The registration ends
    // with each case, so the next one can claim the code again.
    CRegisterAsnCmd_WhenLoadModule reg(7005, c.req, c.res, 200, c.task, c.handler, false);
    g_runs.clear();
    // Starts with a junk byte, so the emptiness check below shows that the dispatch cleared the
    // buffer.
    Bytes response = {0xAA};
    std::string error;
    EXPECT_EQ(OvexDispatchCommand(7005, c.body.data(), c.body.size(), response, error), c.expected);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(g_runs.size(), c.handlerRuns);
    if (c.expected != OVEX_SUCCESS || c.res == nullptr) {
        EXPECT_TRUE(response.empty());
    }
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, OvexDispatchCases,
    ::testing::Values(
        // name, request factory, response factory, task factory, handler, body,
        //     outcome, error text, handler runs
        DispatchCase{"CommandWithoutResponseAnswersEmpty", &NewReq, nullptr, &NewTask, &RecordingHandler,
                     kEmptySequence, OVEX_SUCCESS, "", 1},
        DispatchCase{"CommandWithoutRequestTakesAnEmptyBody", nullptr, nullptr, &NewTask, &RecordingHandler, {},
                     OVEX_SUCCESS, "", 1},
        DispatchCase{"CommandWithoutRequestRefusesABody", nullptr, nullptr, &NewTask, &RecordingHandler,
                     kEmptySequence, OVEX_ERR_DECODE, "command 7005 takes no request body, got 2 bytes", 0},
        DispatchCase{"MalformedRequest", &NewReq, &NewRes, &NewTask, &RecordingHandler, {0x31, 0x00},
                     OVEX_ERR_DECODE, "command 7005: wrong tag at offset 0: expected 0x30, found 0x31", 0},
        DispatchCase{"TrailingBytes", &NewReq, &NewRes, &NewTask, &RecordingHandler, {0x30, 0x00, 0x00},
                     OVEX_ERR_DECODE, "command 7005: 1 byte trailing after AsnCleanEnvReq at offset 2", 0},
        DispatchCase{"OversizedBody", &NewReq, &NewRes, &NewTask, &RecordingHandler, Bytes(kOvexMaxCmdBody + 1, 0x30),
                     OVEX_ERR_TOO_LARGE,
                     "command 7005: request body of 65537 bytes exceeds the limit of 65536 bytes", 0},
        DispatchCase{"HandlerThrows", &NewReq, &NewRes, &NewTask, &ThrowingHandler, kEmptySequence,
                     OVEX_ERR_TASK, "command 7005: handler failed: boom", 0},
        DispatchCase{"NoHandler", &NewReq, &NewRes, &NewTask, nullptr, kEmptySequence,
                     OVEX_ERR_NO_HANDLER,
                     "command 7005: no handler is registered and task TestTask takes no raw messages", 0},
        DispatchCase{"NoTaskFactory", &NewReq, &NewRes, nullptr, &RecordingHandler, kEmptySequence,
                     OVEX_ERR_TASK, "command 7005 has no task factory", 0},
        DispatchCase{"RequestFactoryFails", &NewNothing, &NewRes, &NewTask, &RecordingHandler, kEmptySequence,
                     OVEX_ERR_TASK, "command 7005: request factory of command 7005 returned null", 0}),
    test_support::CaseName<DispatchCase>);
// clang-format on

TEST(OvexDispatch, UnknownCodeIsRefused) {
    Bytes response;
    std::string error;
    // No test here registers 7999, so the lookup itself fails.
    EXPECT_EQ(OvexDispatchCommand(7999, kEmptySequence.data(), kEmptySequence.size(), response, error),
              OVEX_ERR_UNKNOWN_CMD);
    EXPECT_EQ(error, "unknown command code 7999");
}

// A handler that holds its command until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Counts handlers that have come in and is never lowered; left counts those that got past the
    // gate.
    int entered = 0;                       // guarded by mutex
    int left = 0;                          // guarded by mutex
    bool open = false;                     // guarded by mutex
    std::vector<std::thread::id> threads;  // guarded by mutex

    // Waits (with a generous bound, so a broken build fails instead of
    // hanging) until the predicate holds.
    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        // Evaluates the predicate with the mutex held, so it may read the guarded fields. The
        // result is the predicate's last value, hence false after a timeout.
        return cv.wait_for(lock, std::chrono::seconds(30), pred);
    }
};
// Handlers are plain function pointers and cannot capture a local gate, so they reach it through
// this. A test sets it before dispatching and clears it once its threads are joined.
Gate* g_pGate = nullptr;

void GatedHandler(AsnType*, AsnType*, OvexGnlTask*) {
    std::unique_lock<std::mutex> lock(g_pGate->mutex);
    ++g_pGate->entered;
    g_pGate->threads.push_back(std::this_thread::get_id());
    g_pGate->cv.notify_all();
    // Waiting releases the mutex, which lets a second handler enter and the test read the counters
    // while this one is held.
    g_pGate->cv.wait(lock, [] { return g_pGate->open; });
    ++g_pGate->left;
}

// Blocks the calling thread until the command has finished, so tests that need a command in
// progress call it from a thread of their own.
OvexErrorCode Dispatch(std::uint32_t nCmdCode) {
    Bytes response;
    std::string error;
    return OvexDispatchCommand(nCmdCode, kEmptySequence.data(), kEmptySequence.size(), response, error);
}

TEST(OvexDispatch, CommandsRunAtOnceOnTheirOwnTaskThreads) {
    Gate gate;
    g_pGate = &gate;
    CRegisterAsnCmd_WhenLoadModule reg(7006, &NewReq, &NewRes, 200, &NewTask, &GatedHandler, false);

    std::atomic<int> nSucceeded{0};
    // The comparison adds 1 for success and 0 otherwise; the counter is atomic because both
    // threads add to it.
    std::thread first([&] { nSucceeded += Dispatch(7006) == OVEX_SUCCESS; });
    std::thread second([&] { nSucceeded += Dispatch(7006) == OVEX_SUCCESS; });

    // Both handlers are inside at the same time: neither can leave before
    // the gate opens.
    EXPECT_TRUE(gate.WaitFor([&] { return gate.entered == 2; }));
    EXPECT_EQ(OvexTaskMgr::Instance().RunningCount(), 2u);
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
        gate.cv.notify_all();
    }
    first.join();
    second.join();
    EXPECT_EQ(nSucceeded.load(), 2);
    ASSERT_EQ(gate.threads.size(), 2u);
    EXPECT_NE(gate.threads[0], gate.threads[1]);
    g_pGate = nullptr;
}

TEST(OvexCmdRegistry, RemovalWaitsForTheRunningCommand) {
    Gate gate;
    g_pGate = &gate;
    // An optional lets the test pick the moment of removal and run the destructor on another
    // thread through reset().
    std::optional<CRegisterAsnCmd_WhenLoadModule> reg;
    reg.emplace(7007, &NewReq, &NewRes, 200, &NewTask, &GatedHandler, false);

    std::thread dispatcher([] { EXPECT_EQ(Dispatch(7007), OVEX_SUCCESS); });
    // The handler must be inside before removal starts, otherwise there would be no running
    // command to wait for.
    ASSERT_TRUE(gate.WaitFor([&] { return gate.entered == 1; }));

    std::atomic<bool> bRemoved{false};
    // The value -1 would mean that the remover never got this far. It is a plain int because it is
    // read only after the remover is joined.
    int nLeftWhenRemoved = -1;
    std::thread remover([&] {
        reg.reset();
        std::lock_guard<std::mutex> lock(gate.mutex);
        // Read after reset() has returned: 1 means the handler was past the gate by then, 0 would
        // mean removal did not wait for it.
        nLeftWhenRemoved = gate.left;
        bRemoved = true;
    });
    // Removal starts at once: the code can no longer be dispatched...
    OvexAsnCmdEntry entry;
    const bool unlisted = dbftest::SpinUntil([&] { return !OvexFindRegisteredCmd(7007, entry); });
    EXPECT_TRUE(unlisted) << "the code is still registered while its removal runs";
    // (A dispatch of a code still registered would wait at the closed gate.)
    if (unlisted) {
        EXPECT_EQ(Dispatch(7007), OVEX_ERR_UNKNOWN_CMD);
    }
    // ...but it completes only after the running handler has returned.
    EXPECT_FALSE(bRemoved.load());
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
        gate.cv.notify_all();
    }
    remover.join();
    dispatcher.join();
    EXPECT_EQ(nLeftWhenRemoved, 1);
    g_pGate = nullptr;
}

TEST(OvexGnlTask, VirtualOperationsKeepTheirSlots) {
    struct Probe : OvexGnlTask {
        // C++ allows the address of a protected member to be taken only when it is named through
        // the derived class, which is what this struct provides.
        static std::size_t HandleNoAsn1MsgSlot() { return test_support::VtableSlot(&Probe::HandleNoAsn1Msg); }
    };
    // Slots 0 and 1 hold the destructor.
    EXPECT_EQ(test_support::VtableSlot(&OvexGnlTask::InitTaskCmdReqProcess), 2u);
    EXPECT_EQ(test_support::VtableSlot(&OvexGnlTask::OvexTaskCmdRecv), 3u);
    EXPECT_EQ(test_support::VtableSlot(&OvexGnlTask::OvexTaskCmdResp), 4u);
    EXPECT_EQ(test_support::VtableSlot(&OvexGnlTask::OvexTaskTimeInterval), 5u);
    EXPECT_EQ(Probe::HandleNoAsn1MsgSlot(), 6u);
}

}  // namespace
