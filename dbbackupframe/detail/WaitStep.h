#pragma once
// The 3000 ms wait step shared by Suspent and the clean-environment wait,
// and the prompt wake that may end a step early.
//
// Internal (hidden in the shared library). By default a step is a plain
// sleep of 3000 ms: the wait checks what it waits for once per step. With
// prompt wake on (DBBackupGuardFrame::SetPromptWake), a step waits on the
// coordination state's WaitWake instead, which is signalled where the
// registries and the clock change, and ends as soon as what the wait waits
// for holds; it still ends after 3000 ms at the latest, so the waits write
// the same lines at the same steps either way.
//
// Unit tests reach the time of a step through this one seam: the plain sleep
// and the prompt step's wait can each be replaced, so that a wait of many
// steps runs in milliseconds and a step ends when the test says so. The
// shipped library always waits for real.
#include <atomic>
#include <cstdint>

#include <ace/Condition_Attributes.h>
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Monotonic_Time_Policy.h>
#include <ace/Thread_Mutex.h>

namespace DBBACKUP_FRAME {

class CDBBackupFrameProxy;

namespace detail {

constexpr std::uint32_t kWaitStepMs = 3000;

// Prompt wake for every wait of the module, off until a host turns it on.
// Any thread; a wait under way follows the new setting from its next step.
void SetPromptWake(bool bPromptWake);
bool IsPromptWake();

// What a wait waits for: true once the wait may end. Called under the
// wake's lock, so it may take the registry lock (never the other way
// round) and must not trace or wait.
using WaitOver = bool (*)();

// One wait step of a wait for `over`. Plain: sleeps one step. Prompt:
// returns once over() holds, or after one step. Holds no lock of the proxy
// while it waits.
void WaitStep(WaitOver over);

// Wakes the waits of one coordination object. Owned by the proxy, which
// calls Notify after every change that may end a wait: a function left or
// suspended itself, a clock value was stored.
class WaitWake {
public:
    using Deadline = ACE_Time_Value_T<ACE_Monotonic_Time_Policy>;

    WaitWake();
    WaitWake(const WaitWake&) = delete;
    WaitWake& operator=(const WaitWake&) = delete;

    // The wake of the proxy's waits.
    static WaitWake& Of(CDBBackupFrameProxy& proxy);

    // Lets every waiter check again what it waits for. One atomic load
    // while nobody waits. Takes the wake's lock; call it with no lock of the
    // proxy held.
    void Notify();

    // Blocks until over() holds (true), or the deadline of the monotonic
    // clock has passed or stop() holds (false). Both are checked under the
    // wake's lock before every wait, and Notify takes that lock, so no change
    // made after the check goes unnoticed. stop, which may be null, lets a
    // test end a step whose time it controls (it notifies after the change).
    bool WaitUntil(WaitOver over, const Deadline& deadline, WaitOver stop = nullptr);

private:
    // Waiters inside WaitUntil; counted before their first check, so that
    // a change stored before Notify reads this count is seen by the check
    // or wakes the waiter (both sides use sequentially consistent order).
    std::atomic<int> m_nWaiters{0};
    ACE_Thread_Mutex m_mutex;
    ACE_Condition_Attributes_T<ACE_Monotonic_Time_Policy> m_attributes;
    ACE_Condition_Thread_Mutex m_cond;  // with m_mutex, on the monotonic clock
};

// One prompt step, as the prompt sleeper below receives it.
class PromptStep {
public:
    PromptStep(WaitWake& wake, WaitOver over) : m_wake(wake), m_over(over) {}
    // Waits until what the wait waits for holds (true), or `milliseconds`
    // have passed or stop() holds (false); see WaitWake::WaitUntil.
    bool WaitFor(std::uint32_t milliseconds, WaitOver stop = nullptr);

private:
    WaitWake& m_wake;
    WaitOver m_over;
};

// The seam. Blocks the calling thread for one plain wait step. Holds no
// lock.
void SleepWaitStep();

// Replaces the sleep of one plain wait step; null restores the real sleep.
// For unit tests only.
using WaitStepSleeper = void (*)(std::uint32_t milliseconds);
void SetWaitStepSleeper(WaitStepSleeper sleeper);

// Replaces one prompt step (the real one is step.WaitFor(milliseconds));
// null restores it. For unit tests only.
using PromptStepSleeper = void (*)(std::uint32_t milliseconds, PromptStep& step);
void SetPromptStepSleeper(PromptStepSleeper sleeper);

}  // namespace detail
}  // namespace DBBACKUP_FRAME
