// Tracing on: the guard round trip with its Enter and Leave lines going to
// the default file sink (FileTraceSink), and single lines through the trace
// call, next to the same lines written through spdlog's synchronous file
// sink (basic_file_sink_mt) with a pattern that carries the same decoration
// (UTC timestamp, kind, thread id). Each benchmark reports
// write_calls_per_line: write system calls of the whole process (the sink's
// writer thread included) per line, from /proc/self/io.
//
// The files go to $DBBACKUP_BENCH_DIR (default /tmp) and are emptied at the
// start of every run.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "dbbackupframe/DBBackupGuard.h"
#include "dbbackupframe/DBBackupGuardFrame.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/testing/ScriptedBackupClock.h"

namespace {

const std::string& OurPath() {
    static const std::string path = dbfbench::BenchDir() + "/dbf_bench_filesink.log";
    return path;
}

const std::string& SpdlogPath() {
    static const std::string path = dbfbench::BenchDir() + "/dbf_bench_spdlog.log";
    return path;
}

// Opened once: installed sinks live as long as the process.
const std::shared_ptr<FrameUtil::FileTraceSink>& OurSink() {
    static const std::shared_ptr<FrameUtil::FileTraceSink> sink = FrameUtil::FileTraceSink::Open(OurPath());
    return sink;
}

spdlog::logger& Spdlog() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(SpdlogPath(), true);
        auto l = std::make_shared<spdlog::logger>("bench", sink);
        l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %t %v", spdlog::pattern_time_type::utc);
        return l;
    }();
    return *logger;
}

// Write system calls of the process so far (syscw of /proc/self/io).
std::uint64_t WriteCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "syscw:") return value;
    }
    return 0;
}

// Counts write calls over one run, from thread 0.
class WriteCallCounter {
public:
    explicit WriteCallCounter(benchmark::State& state) : m_state(state) {
        if (m_state.thread_index() == 0) m_before = WriteCalls();
    }
    // Reports the calls per line; the other threads' counters stay 0, so the
    // sum over threads is this thread's figure.
    void Report(int linesPerIteration) {
        const double lines = static_cast<double>(m_state.iterations()) * m_state.threads() * linesPerIteration;
        m_state.SetItemsProcessed(static_cast<std::int64_t>(m_state.iterations()) * linesPerIteration);
        if (m_state.thread_index() != 0) return;
        m_state.counters["write_calls_per_line"] =
            lines > 0 ? static_cast<double>(WriteCalls() - m_before) / lines : 0.0;
    }

private:
    benchmark::State& m_state;
    std::uint64_t m_before = 0;
};

void PrepareFrame() {
    static const bool prepared = [] {
        FrameUtil::SetBackupClockSource(std::make_shared<FrameUtil::ScriptedBackupClock>());
        DBBACKUP_FRAME::DBBackupGuardFrame::Instance();
        return true;
    }();
    benchmark::DoNotOptimize(prepared);
}

// Trace on, into the default file sink, emptied.
void PrepareTraceOnFileSink() {
    PrepareFrame();
    FrameUtil::SetTraceSink(OurSink());
    FrameUtil::SetTraceInfoEnabled(true);
    OurSink()->Flush();
    benchmark::DoNotOptimize(::truncate(OurPath().c_str(), 0));
}

void PrepareSpdlog() {
    Spdlog().flush();
    benchmark::DoNotOptimize(::truncate(SpdlogPath().c_str(), 0));
}

void BM_GuardRoundTrip_TraceOnFileSink(benchmark::State& state) {
    if (state.thread_index() == 0) PrepareTraceOnFileSink();
    WriteCallCounter writes(state);
    for (auto _ : state) {
        DBBACKUP_FRAME::DBBackupGuard guard(dbfbench::FunctionName());
        benchmark::DoNotOptimize(&guard);
    }
    writes.Report(2);
}

// The same round trip with its lines off, plus the same two lines written
// through spdlog instead.
void BM_GuardRoundTrip_TraceOffPlusSpdlogLines(benchmark::State& state) {
    if (state.thread_index() == 0) {
        PrepareFrame();
        FrameUtil::SetTraceSink(std::make_shared<dbfbench::NullSink>());
        FrameUtil::SetTraceInfoEnabled(false);
        PrepareSpdlog();
    }
    WriteCallCounter writes(state);
    spdlog::logger& log = Spdlog();
    for (auto _ : state) {
        DBBACKUP_FRAME::DBBackupGuard guard(dbfbench::FunctionName());
        const std::string handle = dbfbench::BuildHandle(dbfbench::FunctionName());
        log.info("[DBBackupGuardFrame::Enter] osAppFuncHandle: {}", handle);
        log.info("[DBBackupGuardFrame::Leave] strAppFuncHandle: {}", handle);
    }
    writes.Report(2);
}

void BM_TraceLine_FileSink(benchmark::State& state) {
    if (state.thread_index() == 0) PrepareTraceOnFileSink();
    const std::string handle = dbfbench::BuildHandle(dbfbench::FunctionName());
    WriteCallCounter writes(state);
    for (auto _ : state) {
        FrameUtil::TraceInfo("[DBBackupGuardFrame::Enter] osAppFuncHandle: %s", handle.c_str());
    }
    writes.Report(1);
}

void BM_TraceLine_Spdlog(benchmark::State& state) {
    if (state.thread_index() == 0) PrepareSpdlog();
    const std::string handle = dbfbench::BuildHandle(dbfbench::FunctionName());
    spdlog::logger& log = Spdlog();
    WriteCallCounter writes(state);
    for (auto _ : state) {
        log.info("[DBBackupGuardFrame::Enter] osAppFuncHandle: {}", handle);
    }
    writes.Report(1);
}

// One line into the stderr sink, with stderr on /dev/null: a write system
// call per line, kept from raising SIGPIPE (the signal mask is set and
// restored around it).
void BM_TraceLine_StderrSink(benchmark::State& state) {
    static const bool redirected = [] {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return false;
        ::dup2(null, STDERR_FILENO);
        ::close(null);
        return true;
    }();
    if (!redirected) {
        state.SkipWithError("no /dev/null");
        return;
    }
    if (state.thread_index() == 0) {
        PrepareFrame();
        FrameUtil::SetTraceSink(FrameUtil::MakeStderrTraceSink());
        FrameUtil::SetTraceInfoEnabled(true);
    }
    const std::string handle = dbfbench::BuildHandle(dbfbench::FunctionName());
    for (auto _ : state) {
        FrameUtil::TraceInfo("[DBBackupGuardFrame::Enter] osAppFuncHandle: %s", handle.c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// How long a line waits in the file sink's buffer before it is in the file
// (the sink promises: within a second). Manual time: from the trace call to
// the moment the file has grown by the line.
void BM_TraceLine_FileSinkDelayUntilInFile(benchmark::State& state) {
    PrepareTraceOnFileSink();
    const std::string handle = dbfbench::BuildHandle(dbfbench::FunctionName());
    double longest = 0;
    int k = 0;
    for (auto _ : state) {
        struct stat before{};
        ::stat(OurPath().c_str(), &before);
        const auto start = std::chrono::steady_clock::now();
        FrameUtil::TraceInfo("[DBBackupGuardFrame::Enter] osAppFuncHandle: %s", handle.c_str());
        struct stat now{};
        do {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ::stat(OurPath().c_str(), &now);
        } while (now.st_size == before.st_size);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (seconds > longest) longest = seconds;
        // The next line comes at another point of the writer's period.
        std::this_thread::sleep_for(std::chrono::milliseconds(53 * ++k % 200));
    }
    state.counters["longest_ms"] = longest * 1000;
}

}  // namespace

BENCHMARK(BM_GuardRoundTrip_TraceOnFileSink)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GuardRoundTrip_TraceOffPlusSpdlogLines)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TraceLine_FileSink)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TraceLine_Spdlog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TraceLine_StderrSink)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TraceLine_FileSinkDelayUntilInFile)->Iterations(20)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
