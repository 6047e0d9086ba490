// The clean-environment answer, served through the command framework as the
// controller's request arrives:
//  - with nothing running: the whole command path (decode, task thread,
//    handler, encode);
//  - after the last running function leaves while the handler waits: the
//    latency from its Leave to the answer. The handler checks once per real
//    3-second wait step, so the latency is the rest of the step under way;
//    the function leaves at six points spread evenly over the step, so the
//    mean is half a step and the longest nearly a whole one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "dbbackupframe/detail/DBBackupCommands.h"
#include "dbbackupframe/DBBackupGuard.h"
#include "dbbackupframe/DBBackupGuardFrame.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/ovex/OvexCommand.h"
#include "platform/testing/ScriptedBackupClock.h"

namespace {

constexpr std::chrono::milliseconds kWaitStep{3000};
constexpr int kLeavePoints = 6;

const std::vector<std::uint8_t>& Request() {
    static const std::vector<std::uint8_t> request = {0x30, 0x00};
    return request;
}

void Prepare() {
    FrameUtil::SetBackupClockSource(std::make_shared<FrameUtil::ScriptedBackupClock>());  // clock -1
    FrameUtil::SetTraceSink(std::make_shared<dbfbench::NullSink>());
    FrameUtil::SetTraceInfoEnabled(false);
    DBBACKUP_FRAME::DBBackupGuardFrame::Instance();
}

bool CleanEnv() {
    std::vector<std::uint8_t> response;
    std::string error;
    return OvexDispatchCommand(asn_frame_dbbackup::kCleanEnvCode, Request().data(), Request().size(), response,
                               error) == OVEX_SUCCESS;
}

void BM_CleanEnvAnswer_NothingRunning(benchmark::State& state) {
    Prepare();
    for (auto _ : state) {
        if (!CleanEnv()) state.SkipWithError("clean-environment failed");
    }
}

void BM_CleanEnvAnswer_AfterLastLeave(benchmark::State& state) {
    Prepare();
    int point = 0;
    double longest = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable cv;
        bool registered = false;  // guarded by mutex
        bool leave = false;       // guarded by mutex
        std::chrono::steady_clock::time_point left;
        std::thread function([&] {
            {
                DBBACKUP_FRAME::DBBackupGuard guard(dbfbench::FunctionName());
                std::unique_lock<std::mutex> lock(mutex);
                registered = true;
                cv.notify_all();
                cv.wait(lock, [&] { return leave; });
            }
            left = std::chrono::steady_clock::now();
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return registered; });
        }
        // The handler checks at once and then once per step; the function
        // leaves at the middle of one of kLeavePoints equal parts of a step.
        const auto offset = kWaitStep * (2 * (point++ % kLeavePoints) + 1) / (2 * kLeavePoints);
        std::thread leaver([&] {
            std::this_thread::sleep_for(offset);
            std::lock_guard<std::mutex> lock(mutex);
            leave = true;
            cv.notify_all();
        });
        const bool answered = CleanEnv();
        const auto answeredAt = std::chrono::steady_clock::now();
        leaver.join();
        function.join();
        if (!answered) state.SkipWithError("clean-environment failed");
        const double seconds = std::chrono::duration<double>(answeredAt - left).count();
        state.SetIterationTime(seconds);
        if (seconds > longest) longest = seconds;
    }
    state.counters["longest_ms"] = longest * 1000;
}

}  // namespace

BENCHMARK(BM_CleanEnvAnswer_NothingRunning)->UseRealTime();
BENCHMARK(BM_CleanEnvAnswer_AfterLastLeave)->Iterations(kLeavePoints)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
