#pragma once
// Waiting for something another thread does, without timing assertions: the
// condition is polled until it holds or a generous deadline (meant only to
// turn a hang into a failure) has passed.
#include <chrono>
#include <thread>

namespace dbftest {

template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace dbftest
