#include "dbbackupframe/detail/DBBackupCommands.h"

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "dbbackupframe/detail/ModuleUnload.h"
#include "dbbackupframe/detail/WaitStep.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/ovex/OvexCommand.h"
#include "platform/ovex/OvexExit.h"
#include "platform/ovex/OvexProc.h"

namespace DBBACKUP_FRAME {

namespace {

using asn_frame_dbbackup::AsnCancelCleanEnvReq;
using asn_frame_dbbackup::AsnCleanEnvReq;
using asn_frame_dbbackup::AsnCleanEnvRes;
using asn_frame_dbbackup::kCancelCleanEnvCode;
using asn_frame_dbbackup::kCleanEnvCode;
using asn_frame_dbbackup::kResultAppTimeout;
using asn_frame_dbbackup::kResultClean;

// Message factory of a message type; AsnNull, which stands for "no such
// message", has a null factory.
template <class T>
AsnType* NewAsnMsg() {
    return new T;
}
template <class T>
constexpr OvexAsnFactory kAsnFactory = &NewAsnMsg<T>;
template <>
constexpr OvexAsnFactory kAsnFactory<AsnNull> = nullptr;

OvexGnlTask* NewGnlTask(OvexTaskMgr& mgr) {
    return new OvexGnlTask(mgr, "OvexGnlTask");
}

// A command of the module: its message types and its typed handler. Handle
// is the framework's generic handler; it passes its arguments on unchanged.
template <class Req, class Res, void (*Handler)(Req*, Res*, OvexGnlTask*)>
struct AsnCmd {
    static constexpr OvexAsnFactory kReqFactory = kAsnFactory<Req>;
    static constexpr OvexAsnFactory kResFactory = kAsnFactory<Res>;
    static void Handle(AsnType* pReq, AsnType* pRes, OvexGnlTask* pTask) {
        Handler(static_cast<Req*>(pReq), static_cast<Res*>(pRes), pTask);
    }
};

using CleanEnvCmd = AsnCmd<AsnCleanEnvReq, AsnCleanEnvRes, &OnAsnCleanEnvReq>;
using CancelCleanEnvCmd = AsnCmd<AsnCancelCleanEnvReq, AsnNull, &OnAsnCancelCleanEnvReq>;

// Recorded by the framework with each command.
constexpr std::uint8_t kCmdAttr = 200;

// Destroyed last when the module is unloaded: frees the facade and the
// coordination object once no poller and no handler can reach them.
struct UnloadLast {
    ~UnloadLast() { detail::FinishUnload(); }
} g_unloadLast;

// Constructed in this order when the module is loaded, destroyed in the
// reverse order when it is unloaded.
CRegisterAsnCmd_WhenLoadModule g_regCleanEnv(kCleanEnvCode, CleanEnvCmd::kReqFactory,
                                             CleanEnvCmd::kResFactory, kCmdAttr, &NewGnlTask,
                                             &CleanEnvCmd::Handle, false);
CRegisterAsnCmd_WhenLoadModule g_regCancelCleanEnv(kCancelCleanEnvCode, CancelCleanEnvCmd::kReqFactory,
                                                   CancelCleanEnvCmd::kResFactory, kCmdAttr, &NewGnlTask,
                                                   &CancelCleanEnvCmd::Handle, false);

// Destroyed first when the module is unloaded: a running clean-environment
// wait answers at its next step, so removing the registrations above waits
// at most one step, and the pollers end before the module's code goes away.
struct UnloadFirst {
    ~UnloadFirst() { detail::BeginUnload(); }
} g_unloadFirst;

// Constructed after the objects above, so the exit handler it registers
// runs before their destructors at process exit and tells them that the
// process is ending rather than the module being unloaded.
struct WatchExit {
    WatchExit() { OvexWatchProcessExit(); }
} g_watchExit;

// What the wait below waits for: one of its checks would answer. With prompt
// wake on, a step ends as soon as this holds.
bool CleanEnvWaitOver() {
    CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance();
    return proxy == nullptr || !proxy->IsAnyAppRunning() || proxy->IsAppTimeout() || detail::IsUnloading();
}

}  // namespace

// Each check asks about running functions before the time-out, so a clean
// environment answers 0 even past 600 seconds. After OnBeginDBBackup only the
// poller moves the clock; the wait's own bound is the unloading of the module
// (or the exit of the process), which answers the time-out at the next step,
// since the environment was not found clean: the registration's removal
// waits for this handler inside dlclose, under the loader's lock.
void OnAsnCleanEnvReq(AsnCleanEnvReq*, AsnCleanEnvRes* pRes, OvexGnlTask*) {
    CDBBackupFrameProxy::Instance()->OnBeginDBBackup();
    std::int32_t nResult = kResultClean;
    for (;;) {
        if (!CDBBackupFrameProxy::Instance()->IsAnyAppRunning()) {
            FrameUtil::Trace("[AsnCleanEnvReq] no app_func running.");
            nResult = kResultClean;
            break;
        }
        if (CDBBackupFrameProxy::Instance()->IsAppTimeout()) {
            FrameUtil::Trace("[AsnCleanEnvReq] app_func timeout.");
            CDBBackupFrameProxy::Instance()->TraceAppFuncHandle("");
            nResult = kResultAppTimeout;
            break;
        }
        if (detail::IsUnloading()) {
            FrameUtil::Trace("[AsnCleanEnvReq] module unloading, app_func still running.");
            CDBBackupFrameProxy::Instance()->TraceAppFuncHandle("");
            nResult = kResultAppTimeout;
            break;
        }
        detail::WaitStep(&CleanEnvWaitOver);
    }
    pRes->result = nResult;
    // Widened from 16 bits without sign: 65535 stays 65535.
    pRes->procId = static_cast<std::int32_t>(OvexGetProcId());
    pRes->procHandle = static_cast<std::int32_t>(OvexGetProcHandle());
}

void OnAsnCancelCleanEnvReq(AsnCancelCleanEnvReq*, AsnNull*, OvexGnlTask*) {
    CDBBackupFrameProxy::Instance()->OnEndDBBackup();
}

}  // namespace DBBACKUP_FRAME

// The markers' names spell the codes out.
static_assert(asn_frame_dbbackup::kCleanEnvCode == 4193195 && asn_frame_dbbackup::kCancelCleanEnvCode == 4193196,
              "the marker names below no longer name the registered codes");
extern "C" {
void cmdcode___4193195() {}
void cmdcode___4193196() {}
}
