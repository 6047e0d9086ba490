#include "dbbackupframe/DBBackupGuardFrame.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <memory>
#include <type_traits>

#include <ace/Guard_T.h>
#include <ace/Thread.h>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "dbbackupframe/detail/CheckTimeFlag.h"
#include "dbbackupframe/detail/ModuleUnload.h"
#include "dbbackupframe/detail/StaticLockSingleton.h"
#include "dbbackupframe/detail/WaitStep.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/logtask/LogTask.h"

namespace DBBACKUP_FRAME {

namespace {

// Suspent writes its waiting line at the first wait step and then once
// every this many steps (once a minute of waiting).
constexpr int kSuspentTraceSteps = 20;

// Poll period of the "CheckTimeFlag" task, in the task's period unit.
constexpr std::int32_t kCheckTimeFlagPeriod = 30;

static_assert(std::is_integral<ACE_thread_t>::value && std::is_unsigned<ACE_thread_t>::value,
              "function handles write the thread id as an unsigned decimal number");

// The id of the calling thread in decimal, written once per thread: a
// thread's id does not change while it runs. Trivially destructible, so
// that no thread-exit work keeps the module loaded.
struct ThreadIdDigits {
    char digits[std::numeric_limits<ACE_thread_t>::digits10 + 1];
    std::size_t length;
};
thread_local ThreadIdDigits t_threadId{};

// "<name>_<id of the calling thread>". to_chars writes the same digits as a
// default-formatted stream, at a fraction of the cost; the string is
// allocated once, at its final size.
std::string BuildAppFuncHandle(const std::string& strName) {
    ThreadIdDigits& id = t_threadId;
    if (id.length == 0) {
        const std::to_chars_result end = std::to_chars(std::begin(id.digits), std::end(id.digits), ACE_Thread::self());
        id.length = static_cast<std::size_t>(end.ptr - id.digits);
    }
    std::string handle;
    handle.reserve(strName.size() + 1 + id.length);
    handle.append(strName).append(1, '_').append(id.digits, id.length);
    return handle;
}

// CDBBackupFrameProxy::Instance() is null only if ACE's static-object lock
// cannot be taken; the operations then have no state to work on and answer
// as if no backup were under way.
bool IsBlockNow() {
    CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance();
    return proxy != nullptr && proxy->IsBlock();
}

// What Suspent waits for. With prompt wake on, a step ends as soon as this
// holds.
bool BlockEnded() {
    return !IsBlockNow();
}

}  // namespace

std::atomic<DBBackupGuardFrame*> DBBackupGuardFrame::m_pInstance{nullptr};

DBBackupGuardFrame* DBBackupGuardFrame::Instance() {
    return detail::InstanceUnderStaticLock(m_pInstance, [] { return new DBBackupGuardFrame; });
}

void DBBackupGuardFrame::Destroy() {
    detail::DestroyUnderStaticLock(m_pInstance, [](DBBackupGuardFrame* p) { delete p; });
}

// Runs under the static-object lock (taken by Instance()). The proxy, with
// its first clock read, exists before the poller, so the first poll finds it
// on its lock-free path.
DBBackupGuardFrame::DBBackupGuardFrame() {
    CDBBackupFrameProxy::Instance();

    std::unique_ptr<LogTask> task(new LogTask(&detail::CheckTimeFlag, nullptr, "CheckTimeFlag",
                                              kCheckTimeFlagPeriod, LogTask::getThrMgr()));
    // Recorded before it starts, so that unloading the module ends and joins
    // it before the routine's code goes away (detail/ModuleUnload.h).
    detail::KeepPoller(task.get());
    // flags 0, one thread, not forced, priority 0, new group id, this task,
    // and no handles, stacks, stack sizes, ids or names.
    const int nResult = task->activate(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0);
    if (nResult == -1) {
        // No thread uses the task, so it is freed; the facade works without
        // a poller.
        detail::ForgetPoller(task.get());
        FrameUtil::Trace("spawn CheckTimeFlag failed.");
        return;
    }
    // The task runs while the module stays loaded; only unloading ends and
    // frees it.
    task.release();
    FrameUtil::Trace("spawn CheckTimeFlag: %d", nResult);
}

std::string DBBackupGuardFrame::Enter(const std::string& strName) {
    std::string handle = BuildAppFuncHandle(strName);
    FrameUtil::TraceInfo("[DBBackupGuardFrame::Enter] osAppFuncHandle: %s", handle.c_str());
    if (CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance()) proxy->PushAppFuncHandle(handle);
    return handle;
}

void DBBackupGuardFrame::Leave(const std::string& strAppFuncHandle) {
    FrameUtil::TraceInfo("[DBBackupGuardFrame::Leave] strAppFuncHandle: %s", strAppFuncHandle.c_str());
    if (CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance()) {
        proxy->EraseAppFuncHandle(strAppFuncHandle);
    }
}

void DBBackupGuardFrame::Suspent(const std::string& strAppFuncHandle) {
    if (CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance()) {
        proxy->PushSuspentFuncHandle(strAppFuncHandle);
    }
    int nStepsToTrace = 1;
    while (IsBlockNow()) {
        if (--nStepsToTrace == 0) {
            FrameUtil::Trace("[DBBackupGuardFrame::Suspent] strAppFuncHandle: %s", strAppFuncHandle.c_str());
            nStepsToTrace = kSuspentTraceSteps;
        }
        detail::WaitStep(&BlockEnded);
    }
    if (CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance()) {
        proxy->EraseSuspentFuncHandle(strAppFuncHandle);
        proxy->ResumeEvent();
    }
    FrameUtil::Trace("[DBBackupGuardFrame::Suspent] resume strAppFuncHandle: %s", strAppFuncHandle.c_str());
}

// The traced clock and the verdict are two separate reads; the poller may
// store in between.
bool DBBackupGuardFrame::IsBlocked() {
    CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance();
    if (proxy == nullptr) return false;
    FrameUtil::Trace("[DBBackupGuardFrame::IsBlocked] nTimeFromDbBackup: %d", proxy->GetTimeFlag());
    if (!proxy->IsBlock()) return false;
    proxy->PauseEvent();
    return true;
}

// Computed in 64 bits: for clock values below INT32_MIN + 600 the difference
// does not fit the result and is saturated to INT32_MAX. (Above, it always
// fits: 600 - INT32_MAX > INT32_MIN.)
std::int32_t DBBackupGuardFrame::TimeToStart() {
    CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance();
    const std::int64_t nClock = proxy != nullptr ? proxy->GetTimeFlag() : -1;
    const std::int64_t nSeconds = std::int64_t{CDBBackupFrameProxy::kAppTimeout} - nClock;
    return static_cast<std::int32_t>(std::min<std::int64_t>(nSeconds, std::numeric_limits<std::int32_t>::max()));
}

void DBBackupGuardFrame::SetPromptWake(bool bPromptWake) {
    detail::SetPromptWake(bPromptWake);
}

void DBBackupGuardFrame::SuspendRelEvtOnBackup() {
    std::vector<std::int32_t> vecAllEvents;
    if (CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance()) proxy->AppendPauseEvent(vecAllEvents);
}

void DBBackupGuardFrame::SuspendRelEvtOnBackup(std::vector<std::int32_t> vecEventId) {
    if (CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance()) proxy->AppendPauseEvent(vecEventId);
}

}  // namespace DBBACKUP_FRAME
