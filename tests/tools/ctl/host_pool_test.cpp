// Calls to many hosts at once: at most the pool's threads at a time, all of
// them busy together, and an end as soon as the stop flag turns, with the
// calls still running left to end by themselves, and no other thread of
// the pool left running.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/Eventually.h"
#include "tools/ctl/HostPool.h"

namespace {

// Tasks wait at the gate until it opens; the gate counts who is inside.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    void Pass() {
        const int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
        --inside;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
};

struct PoolCase {
    const char* name;
    bool stop;  // stop once the pool is full; else open the gate
};

TEST(HostPool, RunsAtMostItsThreadsAtOnceAndStopsOnTheFlag) {
    constexpr std::size_t kTasks = 40;
    constexpr std::size_t kThreads = 8;
    for (const PoolCase& c : {PoolCase{"every task ends", false}, PoolCase{"stopped while full", true}}) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        std::atomic<bool> stop{false};
        std::thread driver([&] {
            EXPECT_TRUE(dbftest::Eventually([&] { return gate->inside.load() == static_cast<int>(kThreads); }));
            if (c.stop) {
                stop = true;
            } else {
                gate->Open();
            }
        });
        const ctl::PoolRun run = ctl::RunPool(kTasks, kThreads, std::chrono::steady_clock::now() + std::chrono::hours(1),
                                              stop, [gate](std::size_t) { gate->Pass(); });
        driver.join();
        EXPECT_EQ(gate->most.load(), static_cast<int>(kThreads));
        const std::size_t finished = static_cast<std::size_t>(std::count(run.finished.begin(), run.finished.end(), true));
        EXPECT_EQ(run.stopped, c.stop);
        EXPECT_EQ(finished, c.stop ? 0u : kTasks);
        EXPECT_EQ(run.stillRunning, c.stop ? kThreads : 0u);
        // The tasks still running own what they use: they end after the run.
        gate->Open();
        EXPECT_TRUE(dbftest::Eventually([&] { return gate->inside.load() == 0; }));
    }
}

// Counts the pool threads that have ended: the thread-local state a task
// leaves in its thread is torn down when the thread ends.
struct ThreadEnd {
    std::shared_ptr<std::atomic<int>> ended;
    ~ThreadEnd() {
        if (ended) ++*ended;
    }
};
thread_local ThreadEnd t_threadEnd;

struct EndCase {
    const char* name;
    bool holdOne;  // the first task stays in its gate and the run is stopped
};

// When RunPool returns, every thread of the pool but those still in a task
// has ended, its thread-local state torn down: the caller may exit the
// process without racing a thread that is still ending.
TEST(HostPool, ThreadsNotInATaskHaveEndedWhenItReturns) {
    constexpr std::size_t kThreads = 4;
    for (const EndCase& c : {EndCase{"every task ends", false}, EndCase{"one task still running", true}}) {
        SCOPED_TRACE(c.name);
        auto ended = std::make_shared<std::atomic<int>>(0);
        auto returned = std::make_shared<std::atomic<int>>(0);
        auto everyone = std::make_shared<Gate>();  // every worker takes one task
        auto held = std::make_shared<Gate>();
        std::atomic<bool> stop{false};
        std::thread driver([&] {
            EXPECT_TRUE(dbftest::Eventually([&] { return everyone->inside.load() == static_cast<int>(kThreads); }));
            everyone->Open();
            if (!c.holdOne) return;
            EXPECT_TRUE(dbftest::Eventually([&] {
                return held->inside.load() == 1 && returned->load() == static_cast<int>(kThreads) - 1;
            }));
            stop = true;
        });
        const bool holdOne = c.holdOne;
        const ctl::PoolRun run = ctl::RunPool(
            kThreads, kThreads, std::chrono::steady_clock::now() + std::chrono::hours(1), stop,
            [ended, returned, everyone, held, holdOne](std::size_t i) {
                t_threadEnd.ended = ended;
                everyone->Pass();
                if (holdOne && i == 0) held->Pass();
                ++*returned;
            });
        const int endedAtReturn = ended->load();
        driver.join();
        EXPECT_EQ(run.stopped, c.holdOne);
        EXPECT_EQ(run.stillRunning > 0, c.holdOne);
        EXPECT_GE(endedAtReturn, static_cast<int>(kThreads - run.stillRunning));
        held->Open();
        EXPECT_TRUE(dbftest::Eventually([&] { return ended->load() == static_cast<int>(kThreads); }));
    }
}

}  // namespace
