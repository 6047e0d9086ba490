// IsAnyAppRunning over registries of growing size: the early exit (the
// first running handle counts) and the worst case (every handle suspended,
// so every running handle is compared with every suspended one).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BenchSupport.h"
#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/testing/ScriptedBackupClock.h"

using DBBACKUP_FRAME::CDBBackupFrameProxy;

namespace {

// The proxy of the process, with its registries as the other benchmarks
// leave them: empty. (It is not destroyed and created anew: the poller
// started by the guard benchmarks may be using it.)
CDBBackupFrameProxy& Proxy() {
    FrameUtil::SetTraceSink(std::make_shared<dbfbench::NullSink>());
    FrameUtil::SetBackupClockSource(std::make_shared<FrameUtil::ScriptedBackupClock>());
    return *CDBBackupFrameProxy::Instance();
}

void BM_IsAnyAppRunning_EarlyExit(benchmark::State& state) {
    CDBBackupFrameProxy& proxy = Proxy();
    for (int i = 0; i < state.range(0); ++i) proxy.PushAppFuncHandle(dbfbench::OtherHandle(i));
    for (auto _ : state) benchmark::DoNotOptimize(proxy.IsAnyAppRunning());
    for (int i = 0; i < state.range(0); ++i) proxy.EraseAppFuncHandle(dbfbench::OtherHandle(i));
}

void BM_IsAnyAppRunning_AllSuspended(benchmark::State& state) {
    CDBBackupFrameProxy& proxy = Proxy();
    for (int i = 0; i < state.range(0); ++i) {
        proxy.PushAppFuncHandle(dbfbench::OtherHandle(i));
        proxy.PushSuspentFuncHandle(dbfbench::OtherHandle(i));
    }
    for (auto _ : state) benchmark::DoNotOptimize(proxy.IsAnyAppRunning());
    for (int i = 0; i < state.range(0); ++i) {
        proxy.EraseSuspentFuncHandle(dbfbench::OtherHandle(i));
        proxy.EraseAppFuncHandle(dbfbench::OtherHandle(i));
    }
}

}  // namespace

BENCHMARK(BM_IsAnyAppRunning_EarlyExit)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_IsAnyAppRunning_AllSuspended)->Arg(10)->Arg(100)->Arg(1000);
