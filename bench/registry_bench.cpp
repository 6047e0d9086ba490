// IsAnyAppRunning over registries of growing size: the early exit (the
// first running handle counts) and the worst case (every handle suspended,
// so every running handle is compared with every suspended one).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"

using DBBACKUP_FRAME::CDBBackupFrameProxy;

namespace {

class NullSink : public FrameUtil::TraceSink {
public:
    void Write(FrameUtil::TraceKind, const char*, std::size_t) noexcept override {}
};

CDBBackupFrameProxy& FreshProxy() {
    FrameUtil::SetTraceSink(std::make_shared<NullSink>());
    FrameUtil::SetBackupClockSource(std::make_shared<FrameUtil::ScriptedBackupClock>());
    CDBBackupFrameProxy::Destroy();
    return *CDBBackupFrameProxy::Instance();
}

std::string Handle(int i) {
    return "ApplicationFunction_" + std::to_string(140000000000000UL + static_cast<unsigned long>(i));
}

void BM_IsAnyAppRunning_EarlyExit(benchmark::State& state) {
    CDBBackupFrameProxy& proxy = FreshProxy();
    for (int i = 0; i < state.range(0); ++i) proxy.PushAppFuncHandle(Handle(i));
    for (auto _ : state) benchmark::DoNotOptimize(proxy.IsAnyAppRunning());
    CDBBackupFrameProxy::Destroy();
}

void BM_IsAnyAppRunning_AllSuspended(benchmark::State& state) {
    CDBBackupFrameProxy& proxy = FreshProxy();
    for (int i = 0; i < state.range(0); ++i) {
        proxy.PushAppFuncHandle(Handle(i));
        proxy.PushSuspentFuncHandle(Handle(i));
    }
    for (auto _ : state) benchmark::DoNotOptimize(proxy.IsAnyAppRunning());
    CDBBackupFrameProxy::Destroy();
}

}  // namespace

BENCHMARK(BM_IsAnyAppRunning_EarlyExit)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_IsAnyAppRunning_AllSuspended)->Arg(10)->Arg(100)->Arg(1000);
