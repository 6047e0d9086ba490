#include "dbbackupframe/detail/ModuleUnload.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "dbbackupframe/DBBackupGuardFrame.h"
#include "platform/logtask/LogTask.h"
#include "platform/ovex/OvexExit.h"

namespace DBBACKUP_FRAME {
namespace detail {

namespace {

std::atomic<bool> g_bUnloading{false};

// Both trivially destructible, so that no destructor of their own races the
// unload steps that use them. The list is allocated with the first poller
// and freed by FinishUnload.
std::mutex g_pollersMutex;
std::vector<LogTask*>* g_pPollers = nullptr;  // guarded by g_pollersMutex

}  // namespace

void KeepPoller(LogTask* pTask) {
    std::lock_guard<std::mutex> lock(g_pollersMutex);
    if (g_pPollers == nullptr) g_pPollers = new std::vector<LogTask*>;
    g_pPollers->push_back(pTask);
}

void ForgetPoller(LogTask* pTask) {
    std::lock_guard<std::mutex> lock(g_pollersMutex);
    if (g_pPollers == nullptr) return;
    g_pPollers->erase(std::remove(g_pPollers->begin(), g_pPollers->end(), pTask), g_pPollers->end());
}

bool IsUnloading() {
    return g_bUnloading.load(std::memory_order_acquire);
}

void BeginUnload() {
    g_bUnloading.store(true, std::memory_order_release);
    if (OvexIsProcessExiting()) {
        // Exit may not have quiesced the pollers yet, and the module's code
        // goes away if it is being unloaded: stop them here (a poll under
        // way finishes). Their threads stay parked and the tasks stay, as
        // ending threads during exit is not safe.
        std::vector<LogTask*> pollers;
        {
            std::lock_guard<std::mutex> lock(g_pollersMutex);
            if (g_pPollers != nullptr) pollers = *g_pPollers;
        }
        for (LogTask* pTask : pollers) pTask->Quiesce();
        return;
    }

    std::vector<LogTask*> pollers;
    {
        std::lock_guard<std::mutex> lock(g_pollersMutex);
        if (g_pPollers != nullptr) pollers.swap(*g_pPollers);
    }
    // Joined without any lock held: a poll under way may need the
    // static-object lock (to create the coordination object again).
    for (LogTask* pTask : pollers) {
        pTask->End();
        delete pTask;
    }
}

void FinishUnload() {
    if (OvexIsProcessExiting()) return;
    DBBackupGuardFrame::Destroy();
    CDBBackupFrameProxy::Destroy();
    std::lock_guard<std::mutex> lock(g_pollersMutex);
    delete g_pPollers;
    g_pPollers = nullptr;
}

}  // namespace detail
}  // namespace DBBACKUP_FRAME
