// One backup clock read per poll: on PostgreSQL (connection kept between
// reads, over the Unix socket and over TCP with a password login) against
// the SQLite source (which opens the file for every read), in the same run;
// and the first read on PostgreSQL, which connects.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "pgfixture/PgServer.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/PgBackupClock.h"
#include "tools/common/PgAnnouncement.h"

namespace {

// One server for the whole run, started at the first PostgreSQL benchmark
// and stopped (its directory removed) at exit.
pgfixture::PgServer& Server() {
    static pgfixture::PgServer server;
    static const bool started = [] {
        if (!server.Start()) throw std::runtime_error(server.Error());
        tools::PgAnnounce(server.SocketConnInfo(), "bench", 5, 660);
        setenv("PGPASSFILE", server.PassFile().c_str(), 1);
        return true;
    }();
    (void)started;
    return server;
}

void ReadLoop(benchmark::State& state, FrameUtil::BackupClockSource& clock) {
    std::int32_t seconds = 0;
    if (clock.Read(seconds) != 0) {  // connects, outside the timing
        state.SkipWithError("clock read failed");
        return;
    }
    for (auto _ : state) {
        if (clock.Read(seconds) != 0) {
            state.SkipWithError("clock read failed");
            break;
        }
        benchmark::DoNotOptimize(seconds);
    }
}

void BM_ClockRead_PostgresSocket(benchmark::State& state) {
    FrameUtil::PgBackupClock clock(Server().SocketConnInfo());
    ReadLoop(state, clock);
}

void BM_ClockRead_PostgresTcp(benchmark::State& state) {
    FrameUtil::PgBackupClock clock(Server().TcpConnInfo());
    ReadLoop(state, clock);
}

// The first read of a process: connect (and log in), then read. It runs
// under the static-object lock in the module.
void FirstReadLoop(benchmark::State& state, const std::string& connInfo) {
    for (auto _ : state) {
        FrameUtil::PgBackupClock clock(connInfo);
        std::int32_t seconds = 0;
        if (clock.Read(seconds) != 0) {
            state.SkipWithError("clock read failed");
            break;
        }
        benchmark::DoNotOptimize(seconds);
    }
}

void BM_ClockFirstRead_PostgresSocket(benchmark::State& state) {
    FirstReadLoop(state, Server().SocketConnInfo());
}

void BM_ClockFirstRead_PostgresTcpScram(benchmark::State& state) {
    FirstReadLoop(state, Server().TcpConnInfo());
}

void BM_ClockRead_Sqlite(benchmark::State& state) {
    const std::string path = dbfbench::BenchDir() + "/dbf_bench_clock.sqlite";
    std::remove(path.c_str());
    FrameUtil::SqliteBackupClock::Announce(path, 0);
    FrameUtil::SqliteBackupClock clock(path);
    ReadLoop(state, clock);
    std::remove(path.c_str());
}

}  // namespace

BENCHMARK(BM_ClockRead_PostgresSocket)->UseRealTime();
BENCHMARK(BM_ClockRead_PostgresTcp)->UseRealTime();
BENCHMARK(BM_ClockRead_Sqlite)->UseRealTime();
BENCHMARK(BM_ClockFirstRead_PostgresSocket)->UseRealTime();
BENCHMARK(BM_ClockFirstRead_PostgresTcpScram)->UseRealTime();
