#pragma once
// Waiting for something another thread or process does, without timing
// assertions: the condition is polled until it holds or a generous deadline
// (meant only to turn a hang into a failure) has passed. The one wait of the
// tests, the helper programs and the test server.
#include <chrono>
#include <thread>

namespace dbftest {

// True as soon as condition() holds; at the deadline, condition()'s answer
// asked once more. `every` is the pause between two questions: the default
// suits a cheap in-process check; a condition that reads files, runs a
// program or asks a server is asked less often.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace dbftest
