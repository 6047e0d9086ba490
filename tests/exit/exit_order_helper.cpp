// A host that ends while the "CheckTimeFlag" poller is inside the
// reliable-event service. Argument: guard-first (the first guard frame comes
// before the first use of the service) or service-first. Exits 0; a use of
// the service after it was destroyed shows as a sanitizer report or crash.
//
// The backup clock stands at 2400, so every poll resumes the events the
// module asked to pause; one event held by a backup pause is then delivered
// on the poller's thread to a processer that takes its time, and main
// returns meanwhile.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "dbbackupframe/DBBackupGuardFrame.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/logtask/LogTask.h"
#include "platform/reliableevent/ReliableEventService.h"
#include "platform/testing/CaptureTraceSink.h"
#include "platform/testing/ScriptedBackupClock.h"
#include "support/Eventually.h"

namespace {

std::atomic<bool> g_bDelivering{false};

class SlowProcesser : public NSTE_util::ReliableEventProcesser {
public:
    std::int32_t ProcessEvent(std::uint32_t, const NSTE_util::ReliableEventParam&) override {
        g_bDelivering.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return 0;
    }
};

NSTE_util::ReliableEventService& UseService() {
    NSTE_util::ReliableEventService& service = NSTE_util::ProcessReliableEventService();
    // Reachable through the service until the end: never freed.
    service.AddProcesser(new SlowProcesser);
    return service;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string order = argc > 1 ? argv[1] : "";
    if (order != "guard-first" && order != "service-first") {
        std::fprintf(stderr, "usage: %s guard-first|service-first\n", argv[0]);
        return 2;
    }
    FrameUtil::SetTraceSink(std::make_shared<FrameUtil::CaptureTraceSink>());
    auto clock = std::make_shared<FrameUtil::ScriptedBackupClock>();
    clock->Set(FrameUtil::ScriptedBackupClock::Value(2400));
    FrameUtil::SetBackupClockSource(clock);
    LogTask::SetPeriodUnit(std::chrono::milliseconds(1));  // a poll every 30 ms

    DBBACKUP_FRAME::DBBackupGuardFrame* pFrame = nullptr;
    NSTE_util::ReliableEventService* pService = nullptr;
    if (order == "guard-first") {
        pFrame = DBBACKUP_FRAME::DBBackupGuardFrame::Instance();
        pService = &UseService();
    } else {
        pService = &UseService();
        pFrame = DBBACKUP_FRAME::DBBackupGuardFrame::Instance();
    }
    pFrame->SuspendRelEvtOnBackup();

    pService->PauseEventByDbBackup({});
    pService->Publish(7, NSTE_util::ReliableEventParam());
    // Exits while the event is being delivered.
    if (!dbftest::Eventually([] { return g_bDelivering.load(); })) {
        std::fprintf(stderr, "exit_order_helper: the event was never delivered\n");
        return 3;
    }
    return 0;
}
