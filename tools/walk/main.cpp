// dbbackup-walk: walks one function handle through the coordination state
// and shows the trace lines it produces, then one backup begin and end.
//
// Trace goes to stderr unless DBBACKUP_TRACE_FILE names a file.
#include <cstdio>
#include <string>
#include <vector>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/reliableevent/ReliableEventService.h"

using DBBACKUP_FRAME::CDBBackupFrameProxy;

namespace {

// Flushes the trace first, so lines from the previous step come out before this heading; flushing
// stdout then puts the heading ahead of the next step's trace.
void Say(const char* step) {
    FrameUtil::FlushTrace();
    std::printf("-- %s\n", step);
    std::fflush(stdout);
}

}  // namespace

int main() {
    // Called for its effect alone, before the proxy is created; the result is dropped and fetched
    // again later to count the calls.
    NSTE_util::ProcessReliableEventService();  // the host's reliable-event service
    const std::string handle = "AlarmSync_2468";

    Say("create the coordination state (reads the backup clock once)");
    // This pointer is used for every step below and must not be used after Destroy().
    CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance();
    std::printf("   clock: %d\n", proxy->GetTimeFlag());

    Say("register the handle as running, twice (the second is refused)");
    proxy->PushAppFuncHandle(handle);
    proxy->PushAppFuncHandle(handle);
    proxy->TraceAppFuncHandle("running");
    std::printf("   any function running: %s\n", proxy->IsAnyAppRunning() ? "yes" : "no");

    Say("suspend it: it no longer counts as running");
    // The handle is not taken off the running list first, so it is registered in both places and
    // needs two separate erases at the end.
    proxy->PushSuspentFuncHandle(handle);
    proxy->TraceAppFuncHandle("suspended");
    std::printf("   any function running: %s\n", proxy->IsAnyAppRunning() ? "yes" : "no");

    Say("ask for all reliable events to be paused during a backup; begin and end one");
    // Left empty on purpose: the list names no particular event, which is how this step asks for
    // all of them.
    std::vector<std::int32_t> all;
    proxy->AppendPauseEvent(all);
    // Sets the flag by hand to 120, so the two answers printed next are for that value and not for
    // the clock read at creation.
    proxy->SetTimeFlag(120);
    std::printf("   clock 120: blocked %s, application time-out %s\n", proxy->IsBlock() ? "yes" : "no",
                proxy->IsAppTimeout() ? "yes" : "no");
    proxy->PauseEvent();
    proxy->OnEndDBBackup();
    // Read only after both the pause and the end, so the count can include calls from either.
    std::printf("   after the end: clock %d, service saw %zu pause/resume calls\n", proxy->GetTimeFlag(),
                NSTE_util::ProcessReliableEventService().BackupCalls().size());

    Say("resume and leave; a second leave finds nothing");
    proxy->EraseSuspentFuncHandle(handle);
    proxy->EraseAppFuncHandle(handle);
    proxy->EraseAppFuncHandle(handle);
    proxy->TraceAppFuncHandle("left");

    // Destroyed before the last Say, whose flush then puts any teardown trace ahead of "done".
    CDBBackupFrameProxy::Destroy();
    Say("done");
    return 0;
}
