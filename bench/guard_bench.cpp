// What an application function pays for its guard with TraceInfo lines off:
// one DBBackupGuard constructed and destroyed (Enter and Leave), on 1, 2, 4
// and 8 threads at once (all sharing the one registry lock), with 0, 10, 100
// and 1000 handles of other functions registered before it.
//
// Beside it, in the same run and at the same thread counts:
//  - the design's floor: two ACE_Thread_Mutex round trips on one shared
//    mutex, building one handle and one string copy; what a guard cannot do
//    without, given that it builds a handle, copies it into the registry and
//    takes the registry lock on Enter and on Leave;
//  - a std::shared_mutex shared lock and unlock, the cheapest lock a reader
//    could take instead.
//
// Times are wall time per round trip as one thread sees it.
#include <benchmark/benchmark.h>

#include <memory>
#include <shared_mutex>
#include <string>

#include <ace/Thread_Mutex.h>

#include "BenchSupport.h"
#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "dbbackupframe/DBBackupGuard.h"
#include "dbbackupframe/DBBackupGuardFrame.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/testing/ScriptedBackupClock.h"

using DBBACKUP_FRAME::CDBBackupFrameProxy;

namespace {

// The frame (and its poller, which polls every 30 s) is created once;
// every benchmark switches TraceInfo off again, as some others switch it on.
void PrepareTraceOff() {
    static const bool prepared = [] {
        FrameUtil::SetBackupClockSource(std::make_shared<FrameUtil::ScriptedBackupClock>());
        DBBACKUP_FRAME::DBBackupGuardFrame::Instance();
        return true;
    }();
    benchmark::DoNotOptimize(prepared);
    FrameUtil::SetTraceSink(std::make_shared<dbfbench::NullSink>());
    FrameUtil::SetTraceInfoEnabled(false);
}

void BM_GuardRoundTrip_TraceOff(benchmark::State& state) {
    const int others = static_cast<int>(state.range(0));
    if (state.thread_index() == 0) {
        PrepareTraceOff();
        for (int i = 0; i < others; ++i) CDBBackupFrameProxy::Instance()->PushAppFuncHandle(dbfbench::OtherHandle(i));
    }
    for (auto _ : state) {
        DBBACKUP_FRAME::DBBackupGuard guard(dbfbench::FunctionName());
        benchmark::DoNotOptimize(&guard);
    }
    if (state.thread_index() == 0) {
        for (int i = 0; i < others; ++i) CDBBackupFrameProxy::Instance()->EraseAppFuncHandle(dbfbench::OtherHandle(i));
    }
}

void BM_GuardRoundTripAskingIsBlocked_TraceOff(benchmark::State& state) {
    if (state.thread_index() == 0) PrepareTraceOff();
    for (auto _ : state) {
        DBBACKUP_FRAME::DBBackupGuard guard(dbfbench::FunctionName());
        benchmark::DoNotOptimize(guard.IsBlocked());
    }
}

ACE_Thread_Mutex g_floorMutex;

void BM_DesignFloor(benchmark::State& state) {
    for (auto _ : state) {
        std::string handle = dbfbench::BuildHandle(dbfbench::FunctionName());
        std::string copy(handle);
        g_floorMutex.acquire();
        benchmark::DoNotOptimize(copy.data());
        g_floorMutex.release();
        g_floorMutex.acquire();
        benchmark::DoNotOptimize(handle.data());
        g_floorMutex.release();
    }
}

std::shared_mutex g_sharedMutex;

void BM_SharedMutexSharedLock(benchmark::State& state) {
    for (auto _ : state) {
        g_sharedMutex.lock_shared();
        benchmark::ClobberMemory();
        g_sharedMutex.unlock_shared();
    }
}

}  // namespace

BENCHMARK(BM_GuardRoundTrip_TraceOff)->ArgName("others")->Arg(0)->Arg(10)->Arg(100)->Arg(1000)
    ->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_DesignFloor)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SharedMutexSharedLock)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_GuardRoundTripAskingIsBlocked_TraceOff)->Threads(1)->UseRealTime();
