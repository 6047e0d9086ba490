#pragma once
// A scripted backup clock source for tests and benchmarks (in the static
// dbbackup_platform_testing library, not in the platform library or the
// install): install it with SetBackupClockSource.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/frameutil/BackupClockSource.h"

namespace FrameUtil {

// A scripted source for tests: answers with queued steps, then repeats the
// last one (initially: success with -1). Counts its calls; may delay.
class ScriptedBackupClock : public BackupClockSource {
public:
    struct Step {
        std::int32_t value;     // written to the argument when writes is true
        std::uint32_t status;   // returned
        bool writes;
    };
    static Step Value(std::int32_t v) { return Step{v, 0u, true}; }
    static Step Failure(std::uint32_t status = 5u) { return Step{0, status, false}; }

    std::uint32_t Read(std::int32_t& seconds) override;
    void Push(Step step);
    // Replaces the queue and the repeated step by this one step.
    void Set(Step step);
    void SetDelay(std::chrono::milliseconds delay);
    int Calls() const;

private:
    mutable std::mutex m_mutex;
    std::deque<Step> m_steps;            // guarded by m_mutex
    Step m_last{-1, 0u, true};           // guarded by m_mutex
    std::chrono::milliseconds m_delay{0};  // guarded by m_mutex
    int m_calls = 0;                     // guarded by m_mutex
};

}  // namespace FrameUtil
