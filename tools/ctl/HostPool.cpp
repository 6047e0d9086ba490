#include "tools/ctl/HostPool.h"

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ctl {

namespace {

// What the workers share with the caller; it lives as long as the last
// worker, which may be longer than RunPool.
struct Pool {
    std::function<void(std::size_t)> task;
    std::size_t count = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;        // guarded by mutex: the next task to start
    bool quit = false;           // guarded by mutex: start no more tasks
    std::vector<bool> finished;  // guarded by mutex
    std::vector<bool> busy;      // guarded by mutex: per worker, it runs a task
    std::size_t running = 0;     // guarded by mutex
    std::size_t done = 0;        // guarded by mutex
};

void Work(const std::shared_ptr<Pool>& pool, std::size_t worker) {
    while (true) {
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(pool->mutex);
            if (pool->quit || pool->next >= pool->count) return;
            index = pool->next++;
            ++pool->running;
            pool->busy[worker] = true;
        }
        pool->task(index);
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->finished[index] = true;
        pool->busy[worker] = false;
        --pool->running;
        ++pool->done;
        pool->changed.notify_all();
    }
}

}  // namespace

PoolRun RunPool(std::size_t count, std::size_t maxThreads, std::chrono::steady_clock::time_point deadline,
                const std::atomic<bool>& stop, std::function<void(std::size_t)> task) {
    auto pool = std::make_shared<Pool>();
    pool->task = std::move(task);
    pool->count = count;
    pool->finished.assign(count, false);
    const std::size_t threads = std::min(count, std::max<std::size_t>(maxThreads, 1));
    pool->busy.assign(threads, false);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    {
        // The stop signals stay with the caller's thread.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([pool, i] { Work(pool, i); });
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(pool->mutex);
                pool->quit = true;
            }
            for (std::thread& worker : workers) worker.detach();
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    PoolRun run;
    std::vector<bool> idle(threads, false);
    {
        std::unique_lock<std::mutex> lock(pool->mutex);
        while (pool->done < count) {
            if (stop.load()) {
                run.stopped = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            pool->changed.wait_for(lock, std::chrono::milliseconds(100));
        }
        pool->quit = true;
        run.finished = pool->finished;
        run.stillRunning = pool->running;
        for (std::size_t i = 0; i < threads; ++i) idle[i] = !pool->busy[i];
    }
    // A worker without a task starts none now and ends at once: it is
    // joined, so that only the workers still in a task outlive RunPool.
    // A detached worker would still be ending its thread (freeing the
    // thread-local state of the libraries its task used, such as TLS) while
    // the caller goes on, and may exit the process: its exit-time cleanup
    // would race with that thread.
    for (std::size_t i = 0; i < threads; ++i) {
        if (idle[i]) {
            workers[i].join();
        } else {
            workers[i].detach();
        }
    }
    return run;
}

}  // namespace ctl
