#pragma once
// The application functions of the example host: worker threads that write
// units of rows under DBBackupGuard, and optionally one stubborn function.
//
// A worker runs one application function per unit of work: it constructs a
// guard, asks IsBlocked() and suspends itself while a backup blocks, then
// writes its unit and lets the guard go. So during a backup each worker
// either finishes the unit it is in or waits before starting the next one.
//
// The stubborn function holds one guard from start to shutdown and never
// asks whether it is blocked: it keeps the process from ever being clean,
// which is how a function that ignores the backup looks to the controller.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace host {

struct WorkerSettings {
    std::string dbPath;
    std::string hostName;
    int workers = 3;
    int rowsPerUnit = 5;
    std::chrono::milliseconds pausePerRow{20};
    bool stubborn = false;
};

// Names the functions register under (their handles add "_<thread id>").
constexpr char kWorkerFunctionName[] = "WriteWorkRows";
constexpr char kStubbornFunctionName[] = "StubbornWriter";
// Reliable event published after each committed unit.
constexpr std::uint32_t kUnitCommittedEvent = 4193001;

class Workers {
public:
    explicit Workers(WorkerSettings settings);
    // Stops and joins the threads if Stop has not been called.
    ~Workers();

    // Opens one connection per function and starts the threads. Throws
    // std::exception (tools::SqliteError, tools::PgError) when a connection
    // cannot be opened; nothing runs then.
    void Start();

    // Asks every function to end after the unit it is writing (a function
    // waiting in Suspend ends once the wait returns, without writing), then
    // joins the threads. Call from one thread.
    void Stop();

    // Units and rows committed so far, by all functions.
    std::int64_t Units() const { return m_units.load(); }
    std::int64_t Rows() const { return m_rows.load(); }
    // Units that failed and were rolled back.
    std::int64_t FailedUnits() const { return m_failed.load(); }

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

private:
    class Writer;
    void RunWorker(Writer& writer);
    void RunStubborn(Writer& writer);
    // Writes one unit; counts it, or traces and counts the failure.
    void WriteOne(Writer& writer);

    WorkerSettings m_settings;
    std::vector<std::unique_ptr<Writer>> m_writers;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<std::int64_t> m_units{0};
    std::atomic<std::int64_t> m_rows{0};
    std::atomic<std::int64_t> m_failed{0};
};

}  // namespace host
