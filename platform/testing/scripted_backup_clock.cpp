// The scripted backup clock source of the tests.
#include "platform/testing/ScriptedBackupClock.h"

#include <thread>

namespace FrameUtil {

// Consumes the front step if one is queued; with an empty queue the last step repeats, so pushing
// A and then B makes the reads answer A, B, B.
std::uint32_t ScriptedBackupClock::Read(std::int32_t& seconds) {
    Step step{};
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_steps.empty()) {
            m_last = m_steps.front();
            m_steps.pop_front();
        }
        step = m_last;
        delay = m_delay;
        ++m_calls;
    }
    // Sleeps on a copy of the delay after the lock is gone, so a slow read does not hold up Push,
    // Set or Calls.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (step.writes) seconds = step.value;
    return step.status;
}

void ScriptedBackupClock::Push(Step step) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back(step);
}

void ScriptedBackupClock::Set(Step step) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Queued steps have to go, or the next Read would answer one of them instead of the step set
    // here.
    m_steps.clear();
    m_last = step;
}

void ScriptedBackupClock::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delay = delay;
}

int ScriptedBackupClock::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

}  // namespace FrameUtil
