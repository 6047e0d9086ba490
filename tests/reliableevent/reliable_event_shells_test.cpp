// The reliable-event class shells: copy operations, default bodies and the
// framework's dispatch from ReceiveEvent to OnReliableEvent.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "reliableevent/ReliableEvent.h"

namespace {

using NSTE_util::ReliableDBRW_Proxy;
using NSTE_util::ReliableEventHandler;
using NSTE_util::ReliableEventParam;
using NSTE_util::ReliableEventProcesser;
using NSTE_util::ReliableEventProxy;
using NSTE_util::TEEventStateReg;

// The six fields of a parameter: the platform ids and the four words.
struct Fields {
    // The order matters: kSamples, kOther and the expected values in the tests are
    // brace-initialised by position, so {0, 0, 5, 6, 7, 8} means both ids zero and words 5 to 8.
    std::uint32_t nEventId, nSender, nFirst, nSecond, nThird, nFourth;
};

// Sets a parameter field by field, so that no copy of a parameter is
// involved in making the values the copies are checked against.
void Fill(ReliableEventParam& param, const Fields& f) {
    // Assigns only the TEEventParam part of the object, through the platform's own operator; the
    // four words keep their old values until the lines below set them.
    static_cast<TEEventParam&>(param) = TEEventParam(f.nEventId, f.nSender);
    param.m_nFirst = f.nFirst;
    param.m_nSecond = f.nSecond;
    param.m_nThird = f.nThird;
    param.m_nFourth = f.nFourth;
}

// Uses EXPECT rather than ASSERT, so one run reports every field that differs instead of stopping
// at the first.
void ExpectFields(const Fields& expected, const ReliableEventParam& actual) {
    EXPECT_EQ(expected.nEventId, actual.EventId());
    EXPECT_EQ(expected.nSender, actual.Sender());
    EXPECT_EQ(expected.nFirst, actual.m_nFirst);
    EXPECT_EQ(expected.nSecond, actual.m_nSecond);
    EXPECT_EQ(expected.nThird, actual.m_nThird);
    EXPECT_EQ(expected.nFourth, actual.m_nFourth);
}

// Distinct values in every field, so a field copied from the wrong place
// shows; the extremes check that no word is narrowed.
const Fields kSamples[] = {
    {11, 12, 1, 2, 3, 4},
    {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 1},
    {0, 0xFFFFFFFEu, 40, 30, 20, 10},
};
// None of these values occurs in kSamples, so a target filled with them first gives away a field
// that assignment skipped.
const Fields kOther = {91, 92, 93, 94, 95, 96};

TEST(ReliableEventParamShell, FrameworkConstructorsSetWordsAndLeavePlatformIdsZero) {
    const ReliableEventParam zero;
    ExpectFields({0, 0, 0, 0, 0, 0}, zero);
    // The arguments land in the words in declaration order, and the ids stay 0 because this
    // constructor takes none.
    const ReliableEventParam words(5, 6, 7, 8);
    ExpectFields({0, 0, 5, 6, 7, 8}, words);
}

TEST(ReliableEventParamShell, CopyConstructionCopiesBaseAndWordsInOrder) {
    for (const Fields& sample : kSamples) {
        // Tags a failure with the sample's first word (1, 4294967295 or 40), which is enough to
        // tell the three samples apart.
        SCOPED_TRACE(sample.nFirst);
        ReliableEventParam source;
        Fill(source, sample);
        const ReliableEventParam copy(source);
        ExpectFields(sample, copy);
        // The source is checked again after the copy, so a copy that moved from or altered it
        // would fail here.
        ExpectFields(sample, source);
    }
}

TEST(ReliableEventParamShell, AssignmentCopiesBaseAndWordsAndReturnsTarget) {
    for (const Fields& sample : kSamples) {
        SCOPED_TRACE(sample.nFirst);
        ReliableEventParam source;
        Fill(source, sample);
        ReliableEventParam target;
        // Without this the target would hold zeros, and a skipped field could pass wherever the
        // sample is zero too, such as nSender in the second sample.
        Fill(target, kOther);
        // Binding to a non-const reference compiles only if the operator returns an lvalue; the
        // address check then shows that it is the target itself.
        ReliableEventParam& result = (target = source);
        EXPECT_EQ(&target, &result);
        ExpectFields(sample, target);
        ExpectFields(sample, source);
    }
}

TEST(ReliableEventParamShell, SelfAssignmentLeavesEveryFieldUnchanged) {
    for (const Fields& sample : kSamples) {
        SCOPED_TRACE(sample.nFirst);
        ReliableEventParam param;
        Fill(param, sample);
        // The same object under a const reference, so the operator gets identical addresses on
        // both sides while the expression does not read as a plain self-assignment.
        const ReliableEventParam& alias = param;
        ReliableEventParam& result = (param = alias);
        EXPECT_EQ(&param, &result);
        ExpectFields(sample, param);
    }
}

TEST(TEEventStateRegShell, GetEventStateAnswersFalseAndTouchesNoArgument) {
    // A stand-in state object: the default must neither read nor write it.
    alignas(16) unsigned char state[64];
    // A non-zero pattern, so that a body which cleared the state would be noticed as well as one
    // which wrote values into it.
    std::memset(state, 0xA5, sizeof state);
    unsigned char pristine[sizeof state];
    std::memcpy(pristine, state, sizeof state);
    // No AsnType lives in this buffer. The pointer may be passed on and compared, but the test
    // must not use it as an object.
    AsnType* const pState = reinterpret_cast<AsnType*>(state);

    struct Case {
        std::int32_t nEventId;
        AsnType* pState;
        std::int32_t nResultBefore;
    };
    // The starting results differ on purpose: a body that stored 0 would pass the first case but
    // fail the second, where -1 has to survive.
    const Case cases[] = {
        {0, nullptr, 0},
        {1, nullptr, -1},
        {-1, pState, 12345},
        {0x7FFFFFFF, pState, INT32_MIN},
    };
    TEEventStateReg reg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nEventId);
        std::int32_t nResult = c.nResultBefore;
        EXPECT_FALSE(reg.GetEventState(c.nEventId, c.pState, nResult));
        EXPECT_EQ(c.nResultBefore, nResult);
        // Has force only in the last two cases, which pass pState; the first two pass null and
        // check that the body copes with it.
        EXPECT_EQ(0, std::memcmp(pristine, state, sizeof state));
    }
}

// Keeps the default PauseEventByDbBackup and ResumeEventByDbBackup and logs
// every call of the operations it has to provide, so a default body that
// reached into the service would show.
class DefaultBodiesProxy : public ReliableEventProxy {
public:
    std::vector<std::string> calls;

    std::int32_t Publish(std::uint32_t, const ReliableEventParam&) override { return Log("Publish"); }
    std::int32_t Subscribe(std::uint32_t, ReliableEventHandler*) override { return Log("Subscribe"); }
    std::int32_t Unsubscribe(std::uint32_t, ReliableEventHandler*) override {
        return Log("Unsubscribe");
    }
    std::int32_t AddProcesser(ReliableEventProcesser*) override { return Log("AddProcesser"); }
    std::int32_t RemoveProcesser(ReliableEventProcesser*) override {
        return Log("RemoveProcesser");
    }
    std::int32_t AddStateReg(std::uint32_t, TEEventStateReg*) override { return Log("AddStateReg"); }
    std::int32_t RemoveStateReg(std::uint32_t, TEEventStateReg*) override {
        return Log("RemoveStateReg");
    }
    // Log answers 0, so this reports false and leaves the result argument alone.
    bool QueryEventState(std::uint32_t, AsnType*, std::int32_t&) override {
        return Log("QueryEventState") != 0;
    }
    std::int32_t PauseEvents(const std::vector<std::int32_t>&) override { return Log("PauseEvents"); }
    std::int32_t ResumeEvents(const std::vector<std::int32_t>&) override {
        return Log("ResumeEvents");
    }
    std::int32_t PauseAll() override { return Log("PauseAll"); }
    std::int32_t ResumeAll() override { return Log("ResumeAll"); }
    bool IsPaused(std::uint32_t) const override { return LogConst("IsPaused") != 0; }
    std::uint32_t HeldCount() const override { return LogConst("HeldCount"); }
    std::uint32_t HeldCount(std::uint32_t) const override { return LogConst("HeldCount(id)"); }
    std::uint64_t PublishedCount() const override { return LogConst("PublishedCount"); }
    std::uint64_t DeliveredCount() const override { return LogConst("DeliveredCount"); }
    std::uint64_t FailedCount() const override { return LogConst("FailedCount"); }
    std::uint32_t HandlerCount(std::uint32_t) const override { return LogConst("HandlerCount"); }
    const char* ServiceName() const override {
        LogConst("ServiceName");
        return "default bodies";
    }
    std::uint32_t DeliverHeld() override { return Log("DeliverHeld"); }

private:
    // The 0 returned here becomes the answer of each override that forwards it.
    std::int32_t Log(const char* name) {
        calls.emplace_back(name);
        return 0;
    }
    // The const queries must record their calls too, hence the const_cast. That is defined only
    // while the proxy itself was not declared const, so do not call a query on an object such as
    // proxyB below.
    std::uint32_t LogConst(const char* name) const {
        const_cast<DefaultBodiesProxy*>(this)->calls.emplace_back(name);
        return 0;
    }
};

TEST(ReliableEventProxyShell, DefaultBackupPauseAndResumeDoNothing) {
    const std::vector<std::vector<std::int32_t>> lists = {{}, {7}, {3, -1, 3, 0x7FFFFFFF}};
    for (const std::vector<std::int32_t>& list : lists) {
        SCOPED_TRACE(list.size());
        DefaultBodiesProxy proxy;
        ReliableEventProxy& base = proxy;
        // A modifiable copy is passed, so that a change made to the caller's list would show
        // against the untouched original.
        std::vector<std::int32_t> callerList = list;
        base.PauseEventByDbBackup(callerList);
        base.ResumeEventByDbBackup();
        EXPECT_EQ(list, callerList);
        // The streamed front() is evaluated only when the expectation fails, which means calls is
        // not empty; otherwise it would be undefined behaviour.
        EXPECT_TRUE(proxy.calls.empty()) << proxy.calls.front();
    }
}

class NullProcesser : public ReliableEventProcesser {
public:
    std::int32_t ProcessEvent(std::uint32_t, const ReliableEventParam&) override { return 0; }
};

// Records what OnReliableEvent received.
class ProbeHandler : public ReliableEventHandler {
public:
    // The answer is configurable so that a test can recognise it when it comes back through
    // ReceiveEvent.
    explicit ProbeHandler(std::int32_t nAnswer = 0) : m_nAnswer(nAnswer) {}

    int calls = 0;
    std::uint32_t nEventId = 0;
    const ReliableEventParam* pParam = nullptr;

    // Keeps the pointer, not a copy of the parameter, so tests can compare identity; it is valid
    // only as long as the sender's parameter lives.
    std::int32_t OnReliableEvent(std::uint32_t nId, const ReliableEventParam* p) override {
        ++calls;
        nEventId = nId;
        pParam = p;
        return m_nAnswer;
    }

private:
    std::int32_t m_nAnswer;
};

TEST(EmptyShells, CopyAssignmentReturnsTheTarget) {
    TEEventStateReg regA;
    const TEEventStateReg regB(regA);
    EXPECT_EQ(&regA, &(regA = regB));

    NullProcesser procA;
    const NullProcesser procB(procA);
    // The qualified call runs the base class's operator directly. A plain procA = procB would
    // return the derived operator's result and leave the base's return value unchecked.
    EXPECT_EQ(&procA, &procA.ReliableEventProcesser::operator=(procB));

    DefaultBodiesProxy proxyA;
    const DefaultBodiesProxy proxyB(proxyA);
    EXPECT_EQ(&proxyA, &proxyA.ReliableEventProxy::operator=(proxyB));

    ReliableDBRW_Proxy rwA;
    // A const object without an initialiser compiles only if its class provides a suitable default
    // constructor; the braces remove that dependency.
    const ReliableDBRW_Proxy rwB{};
    EXPECT_EQ(&rwA, &(rwA = rwB));

    ProbeHandler handlerA;
    const ProbeHandler handlerB(handlerA);
    EXPECT_EQ(&handlerA, &handlerA.ReliableEventHandler::operator=(handlerB));
}

// A copy or an assigned handler still dispatches to its own OnReliableEvent.
TEST(ReliableEventHandlerShell, CopiedAndAssignedHandlersDispatchToThemselves) {
    ProbeHandler original(3);
    ProbeHandler copy(original);
    ProbeHandler assigned(4);
    // Copying and assigning happen before any dispatch, so all three handlers still have calls at
    // 0 and the counts below start clean.
    assigned = original;
    ReliableEventParam param(1, 2, 3, 4);
    for (ProbeHandler* handler : {&copy, &assigned}) {
        // Calling through the platform base class takes the same route as the framework, which
        // knows nothing of ProbeHandler.
        TEEventHandler& platform = *handler;
        platform.ReceiveEvent(9, 0, &param);
        EXPECT_EQ(1, handler->calls);
        EXPECT_EQ(&param, handler->pParam);
    }
    // Shows that neither dispatch reached the handler the others were made from.
    EXPECT_EQ(0, original.calls);
}

// An application parameter type derived from the reliable-event one.
class DerivedParam : public ReliableEventParam {
public:
    DerivedParam() : ReliableEventParam(1, 1, 1, 1) {}
};

// A parameter that is not a reliable one does not suppress the call: OnReliableEvent still runs
// once, with null, so implementations must be ready for a null pointer.
TEST(ReliableEventHandlerShell, ReceiveEventPassesReliableParamsAndNullForOthers) {
    ReliableEventParam reliable(10, 20, 30, 40);
    DerivedParam derived;
    TEEventParam plain(5, 6);
    struct Case {
        const char* name;
        TEEventParam* pSent;
        const ReliableEventParam* pExpected;
    };
    const Case cases[] = {
        {"reliable", &reliable, &reliable},
        {"derived", &derived, &derived},
        {"plain platform param", &plain, nullptr},
        {"no param", nullptr, nullptr},
    };
    // Advances with each case, so every handler gets its own id and answer: 100 goes with -107,
    // 101 with -108, up to 103 with -110. A fixed or stale value cannot pass them all.
    std::uint32_t nEventId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeHandler handler(-7 - static_cast<std::int32_t>(nEventId));
        TEEventHandler& platform = handler;
        const std::int32_t nResult = platform.ReceiveEvent(nEventId, 77, c.pSent);
        // The handler's answer must come back from ReceiveEvent unchanged, negative values
        // included.
        EXPECT_EQ(-7 - static_cast<std::int32_t>(nEventId), nResult);
        EXPECT_EQ(1, handler.calls);
        EXPECT_EQ(nEventId, handler.nEventId);
        EXPECT_EQ(c.pExpected, handler.pParam);
        ++nEventId;
    }
}

}  // namespace
