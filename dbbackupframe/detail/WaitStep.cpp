#include "dbbackupframe/detail/WaitStep.h"

#include <cerrno>

#include <ace/Guard_T.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Time_Value.h>

#include "dbbackupframe/CDBBackupFrameProxy.h"

namespace DBBACKUP_FRAME {
namespace detail {

namespace {

void RealSleep(std::uint32_t milliseconds) {
    ACE_Time_Value step;
    step.msec(static_cast<long>(milliseconds));
    // An early return on EINTR is fine: every caller re-checks its
    // condition after each step.
    ACE_OS::sleep(step);
}

void RealPromptStep(std::uint32_t milliseconds, PromptStep& step) {
    step.WaitFor(milliseconds);
}

WaitWake::Deadline Now() {
    return ACE_Monotonic_Time_Policy()();
}

WaitWake::Deadline After(std::uint32_t milliseconds) {
    WaitWake::Deadline deadline = Now();
    ACE_Time_Value length;
    length.msec(static_cast<long>(milliseconds));
    deadline += length;
    return deadline;
}

void SleepUntil(const WaitWake::Deadline& deadline) {
    const WaitWake::Deadline now = Now();
    if (now < deadline) RealSleep(static_cast<std::uint32_t>((deadline - now).msec()));
}

// All trivially destructible: no destructor of theirs runs while a wait of
// another thread may still read them at process exit.
std::atomic<bool> g_bPromptWake{false};
std::atomic<WaitStepSleeper> g_sleeper{&RealSleep};
std::atomic<PromptStepSleeper> g_promptSleeper{&RealPromptStep};

}  // namespace

void SetPromptWake(bool bPromptWake) {
    g_bPromptWake.store(bPromptWake, std::memory_order_release);
}

bool IsPromptWake() {
    return g_bPromptWake.load(std::memory_order_acquire);
}

void WaitStep(WaitOver over) {
    CDBBackupFrameProxy* proxy = IsPromptWake() ? CDBBackupFrameProxy::Instance() : nullptr;
    if (proxy == nullptr) {
        SleepWaitStep();
        return;
    }
    PromptStep step(WaitWake::Of(*proxy), over);
    g_promptSleeper.load(std::memory_order_acquire)(kWaitStepMs, step);
}

WaitWake::WaitWake() : m_cond(m_mutex, m_attributes) {}

WaitWake& WaitWake::Of(CDBBackupFrameProxy& proxy) {
    return *proxy.m_pWake;
}

void WaitWake::Notify() {
    if (m_nWaiters.load(std::memory_order_seq_cst) == 0) return;
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    if (!guard.locked()) return;
    m_cond.broadcast();
}

bool WaitWake::WaitUntil(WaitOver over, const Deadline& deadline, WaitOver stop) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    if (!guard.locked()) {
        // Without the lock no wake-up can be relied on.
        SleepUntil(deadline);
        return over();
    }
    m_nWaiters.fetch_add(1, std::memory_order_seq_cst);
    bool bOver = over();
    bool bBroken = false;
    while (!bOver && (stop == nullptr || !stop())) {
        if (m_cond.wait(&deadline) == -1 && errno != ETIME && Now() < deadline) {
            bBroken = true;
            break;
        }
        bOver = over();
        if (!(Now() < deadline)) break;
    }
    m_nWaiters.fetch_sub(1, std::memory_order_seq_cst);
    if (bBroken) {
        // The condition cannot be waited on: the rest of the step is slept
        // out without the lock rather than spun away.
        guard.release();
        SleepUntil(deadline);
        bOver = over();
    }
    return bOver;
}

bool PromptStep::WaitFor(std::uint32_t milliseconds, WaitOver stop) {
    return m_wake.WaitUntil(m_over, After(milliseconds), stop);
}

void SleepWaitStep() {
    g_sleeper.load(std::memory_order_acquire)(kWaitStepMs);
}

void SetWaitStepSleeper(WaitStepSleeper sleeper) {
    g_sleeper.store(sleeper != nullptr ? sleeper : &RealSleep, std::memory_order_release);
}

void SetPromptStepSleeper(PromptStepSleeper sleeper) {
    g_promptSleeper.store(sleeper != nullptr ? sleeper : &RealPromptStep, std::memory_order_release);
}

}  // namespace detail
}  // namespace DBBACKUP_FRAME
