#pragma once
// Ending the threads of periodic tasks that a test started.
#include <chrono>

#include <ace/Thread_Manager.h>

#include "platform/logtask/LogTask.h"
#include "platform/ovex/OvexExit.h"

namespace dbftest {

// Ends the threads of all periodic tasks the way a host shuts down (raise
// the exit flag, join), then lowers the flag again. The short unit makes
// every task notice the flag at once.
inline void StopPollers() {
    LogTask::SetPeriodUnit(std::chrono::milliseconds(1));
    OvexSetExit(true);
    LogTask::getThrMgr()->wait();
    OvexSetExit(false);
}

}  // namespace dbftest
