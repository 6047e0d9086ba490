#pragma once
// Calls to many hosts at once, bounded: up to a number of threads at a time,
// one deadline for all, and an end as soon as the stop flag turns (Ctrl-C).
// A host that accepts and never answers costs one call's time-out, not one
// per host in a row.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace ctl {

// How many calls run at once at most.
constexpr std::size_t kPoolThreads = 32;

struct PoolRun {
    std::vector<bool> finished;  // per task: it ran to its end
    std::size_t stillRunning = 0;  // tasks that were running when RunPool returned
    bool stopped = false;          // the stop flag ended the run
};

// Runs task(i) for every i below count, up to maxThreads at a time, and
// returns when every task has finished, the deadline has passed or stop
// turned true. Tasks not yet started then never start; those running go on
// in their threads until they end by themselves, so a task must own what it
// uses (shared state, not the caller's locals) and bound its own wait (by
// the deadline, at the latest). Every other thread of the pool has ended
// when RunPool returns, so with none still running (stillRunning 0) the
// process may exit normally. A finished task's writes are visible to the
// caller. The threads never receive the stop signals.
PoolRun RunPool(std::size_t count, std::size_t maxThreads, std::chrono::steady_clock::time_point deadline,
                const std::atomic<bool>& stop, std::function<void(std::size_t)> task);

}  // namespace ctl
