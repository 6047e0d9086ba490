#pragma once
// The 3000 ms wait step shared by Suspent and the clean-environment wait.
//
// Internal (hidden in the shared library). Unit tests reach the sleep through
// this one seam so that a wait of many steps runs in milliseconds; the
// shipped library always sleeps for real.
#include <cstdint>

namespace DBBACKUP_FRAME {
namespace detail {

constexpr std::uint32_t kWaitStepMs = 3000;

// Blocks the calling thread for one wait step. Holds no lock.
void SleepWaitStep();

// Replaces the sleep of one wait step; null restores the real sleep.
// For unit tests only.
using WaitStepSleeper = void (*)(std::uint32_t milliseconds);
void SetWaitStepSleeper(WaitStepSleeper sleeper);

}  // namespace detail
}  // namespace DBBACKUP_FRAME
