// The controller's copy of an application database in WAL mode, against
// the ways it could be taken, idle and while a writer that nobody quiesced
// commits about once a millisecond:
//  - OneStep: sqlite3_backup_step(-1), the whole copy in one step (one read
//    lock for the whole copy; nothing can interrupt it);
//  - HeldSteps/N: a read transaction held on the source across steps of N
//    pages (the snapshot cannot change between steps);
//  - FreeSteps/256: steps of 256 pages without a held transaction, as the
//    controller once copied (restarted by every commit of another
//    connection, so idle only);
//  - VacuumInto: VACUUM INTO, which rebuilds the file instead of copying
//    pages;
//  - TakeCopy: what the controller runs (held steps, the row counts in the
//    same snapshot, fsync); VerifyCopy: its checks of the copy.
//
// The source is DBBACKUP_BENCH_DB when set (bench/backup_road.sh points it
// at its 1 GB database); otherwise a database of DBBACKUP_BENCH_DB_MB
// megabytes (default 64) is made in DBBACKUP_BENCH_DIR. Copies go to that
// directory and are removed after each iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "tools/common/Sqlite.h"
#include "tools/ctl/DbCopy.h"

namespace {

std::string MakeOrFindSource() {
    const char* given = std::getenv("DBBACKUP_BENCH_DB");
    if (given != nullptr && *given != '\0') return given;
    const char* mb = std::getenv("DBBACKUP_BENCH_DB_MB");
    const long megabytes = mb != nullptr ? std::strtol(mb, nullptr, 10) : 64;
    const std::string path = dbfbench::BenchDir() + "/dbcopy_bench.db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
    tools::SqliteDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
    db.Exec("PRAGMA journal_mode=WAL");
    db.Exec("CREATE TABLE ballast(id INTEGER PRIMARY KEY, data BLOB)");
    const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(megabytes * 256) + ") INSERT INTO ballast(data) SELECT randomblob(3800) FROM n";
    db.Exec(fill.c_str());
    return path;
}

const std::string& Source() {
    static const std::string path = MakeOrFindSource();
    return path;
}

std::string Target() {
    return dbfbench::BenchDir() + "/dbcopy_bench_out.db";
}

void RemoveTarget() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((Target() + suffix).c_str());
}

// Commits one row about every millisecond on a connection of its own while
// it lives: a writer the backup never quiesced.
class Writer {
public:
    explicit Writer(bool on) {
        if (!on) return;
        {
            tools::SqliteDb db(Source(), SQLITE_OPEN_READWRITE, 5000);
            db.Exec("CREATE TABLE IF NOT EXISTS bench_writes(id INTEGER PRIMARY KEY, at INTEGER)");
        }
        m_thread = std::thread([this] {
            tools::SqliteDb db(Source(), SQLITE_OPEN_READWRITE, 5000);
            while (!m_stop.load()) {
                db.Exec("INSERT INTO bench_writes(at) VALUES (1)");
                ++m_commits;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Writer() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    std::int64_t Commits() const { return m_commits.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::int64_t> m_commits{0};
    std::thread m_thread;
};

void Fsync(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The page copy itself, into a file without journal and sync (synced once
// at the end), like TakeCopy's. pages < 0: one step. Returns the steps.
std::int64_t Backup(int pages, bool holdSnapshot) {
    tools::SqliteDb source(Source(), SQLITE_OPEN_READONLY, 5000);
    if (holdSnapshot) {
        source.Exec("BEGIN");
        source.QueryInt("SELECT COUNT(*) FROM sqlite_schema");
    }
    std::int64_t steps = 0;
    {
        tools::SqliteDb copy(Target(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
        copy.Exec("PRAGMA journal_mode=OFF");
        copy.Exec("PRAGMA synchronous=OFF");
        sqlite3_backup* backup = sqlite3_backup_init(copy.Get(), "main", source.Get(), "main");
        int rc = SQLITE_OK;
        while ((rc = sqlite3_backup_step(backup, pages)) == SQLITE_OK) ++steps;
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) throw std::runtime_error("backup step failed");
    }
    if (holdSnapshot) source.Exec("COMMIT");
    Fsync(Target());
    return steps + 1;
}

void BM_Copy(benchmark::State& state, int pages, bool holdSnapshot, bool writing) {
    Source();
    RemoveTarget();
    Writer writer(writing);
    std::int64_t steps = 0;
    for (auto _ : state) {
        steps += Backup(pages, holdSnapshot);
        // Removing a large file takes a while and is no part of the copy.
        state.PauseTiming();
        RemoveTarget();
        state.ResumeTiming();
    }
    state.counters["steps"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kAvgIterations);
    state.counters["commits"] = static_cast<double>(writer.Commits());
}

void BM_VacuumInto(benchmark::State& state) {
    Source();
    RemoveTarget();
    for (auto _ : state) {
        tools::SqliteDb source(Source(), SQLITE_OPEN_READONLY, 5000);
        tools::SqliteStmt vacuum(source, "VACUUM INTO ?");
        vacuum.Bind(1, Target());
        vacuum.Step();
        Fsync(Target());
        state.PauseTiming();
        RemoveTarget();
        state.ResumeTiming();
    }
}

void BM_TakeCopy(benchmark::State& state, bool writing) {
    Source();
    RemoveTarget();
    Writer writer(writing);
    const std::atomic<bool> interrupted{false};
    for (auto _ : state) {
        const ctl::SnapshotCopy copy = ctl::TakeCopy(Source(), Target(), interrupted,
                                                     std::chrono::steady_clock::now() + std::chrono::hours(1));
        if (!copy.ok) {
            state.SkipWithError(copy.error.c_str());
            break;
        }
        state.PauseTiming();
        ctl::DiscardCopy(copy);
        state.ResumeTiming();
    }
    state.counters["commits"] = static_cast<double>(writer.Commits());
}

void BM_VerifyCopy(benchmark::State& state) {
    Source();
    RemoveTarget();
    const std::atomic<bool> interrupted{false};
    const ctl::SnapshotCopy copy = ctl::TakeCopy(Source(), Target(), interrupted,
                                                 std::chrono::steady_clock::now() + std::chrono::hours(1));
    for (auto _ : state) {
        const ctl::VerifyReport report = ctl::VerifyCopy(copy, interrupted);
        if (!report.ok) state.SkipWithError(report.error.c_str());
    }
    ctl::DiscardCopy(copy);
}

constexpr int kIterations = 3;

#define DBCOPY_BENCH(name, ...)                                                                    \
    BENCHMARK_CAPTURE(BM_Copy, name, __VA_ARGS__)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations)

DBCOPY_BENCH(OneStep/idle, -1, false, false);
DBCOPY_BENCH(OneStep/writer, -1, false, true);
DBCOPY_BENCH(HeldSteps256/idle, 256, true, false);
DBCOPY_BENCH(HeldSteps4096/idle, 4096, true, false);
DBCOPY_BENCH(HeldSteps4096/writer, 4096, true, true);
DBCOPY_BENCH(HeldSteps65536/idle, 65536, true, false);
DBCOPY_BENCH(FreeSteps256/idle, 256, false, false);
BENCHMARK(BM_VacuumInto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK_CAPTURE(BM_TakeCopy, idle, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK_CAPTURE(BM_TakeCopy, writer, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_VerifyCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

}  // namespace
