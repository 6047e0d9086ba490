#pragma once
// The road's clocks: the steady one for its waits and durations, the
// system one for the Unix times of the report.
#include <chrono>
#include <cstdint>

namespace ctl {
namespace road {

using Clock = std::chrono::steady_clock;

inline std::int64_t UnixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace road
}  // namespace ctl
