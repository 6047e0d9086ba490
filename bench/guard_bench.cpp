// What an application function pays for its guard: one DBBackupGuard
// constructed and destroyed (Enter and Leave) with TraceInfo lines off, on
// one thread and on several at once (all sharing the one registry lock).
#include <benchmark/benchmark.h>

#include <memory>

#include "dbbackupframe/DBBackupGuard.h"
#include "dbbackupframe/DBBackupGuardFrame.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"

namespace {

class NullSink : public FrameUtil::TraceSink {
public:
    void Write(FrameUtil::TraceKind, const char*, std::size_t) noexcept override {}
};

// The frame (and its poller, which polls every 30 s) is created once.
void PrepareOnce() {
    static const bool prepared = [] {
        FrameUtil::SetTraceSink(std::make_shared<NullSink>());
        FrameUtil::SetBackupClockSource(std::make_shared<FrameUtil::ScriptedBackupClock>());
        FrameUtil::SetTraceInfoEnabled(false);
        DBBACKUP_FRAME::DBBackupGuardFrame::Instance();
        return true;
    }();
    benchmark::DoNotOptimize(prepared);
}

void BM_GuardRoundTrip(benchmark::State& state) {
    PrepareOnce();
    for (auto _ : state) {
        DBBACKUP_FRAME::DBBackupGuard guard("ApplicationFunction");
        benchmark::DoNotOptimize(&guard);
    }
}

void BM_GuardRoundTripAskingIsBlocked(benchmark::State& state) {
    PrepareOnce();
    for (auto _ : state) {
        DBBACKUP_FRAME::DBBackupGuard guard("ApplicationFunction");
        benchmark::DoNotOptimize(guard.IsBlocked());
    }
}

}  // namespace

BENCHMARK(BM_GuardRoundTrip)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GuardRoundTripAskingIsBlocked)->Threads(1)->UseRealTime();
