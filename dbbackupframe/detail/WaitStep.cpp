#include "dbbackupframe/detail/WaitStep.h"

#include <atomic>

#include <ace/OS_NS_unistd.h>
#include <ace/Time_Value.h>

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

std::atomic<WaitStepSleeper> g_sleeper{&RealSleep};

}  // namespace

void SleepWaitStep() {
    g_sleeper.load(std::memory_order_acquire)(kWaitStepMs);
}

void SetWaitStepSleeper(WaitStepSleeper sleeper) {
    g_sleeper.store(sleeper != nullptr ? sleeper : &RealSleep, std::memory_order_release);
}

}  // namespace detail
}  // namespace DBBACKUP_FRAME
