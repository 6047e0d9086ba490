#pragma once
// Waiting for something another thread or process does, without timing
// assertions: the condition is polled until it holds or a generous deadline
// (meant only to turn a hang into a failure) has passed. The one wait of the
// tests, the helper programs and the test server, in two forms: Eventually,
// which pauses between two questions, and SpinUntil, which does not.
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

// The tight form, for a wait that is itself the race a test means to hit
// (a thread that acts the moment another reaches a state): condition() is
// asked again at once, the thread only yielding in between, never paused.
// As with Eventually, the deadline only turns a hang into a failure: false
// when condition() still does not hold then.
template <typename Condition>
bool SpinUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::yield();
    }
    return true;
}

}  // namespace dbftest
