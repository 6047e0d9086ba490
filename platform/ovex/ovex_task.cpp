/*
 * Runs a command on a new thread and brings its outcome back in the message. RunCommand starts the
 * thread, which prepares the task and hands it the command, and waits for its end. The general
 * task calls the handler and turns its exceptions into OVEX_ERR_TASK; RunCommand does the same for
 * whatever else leaves the task.
 */
#include "platform/ovex/OvexTask.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

OvexTask::OvexTask(OvexTaskMgr& mgr, const char* pszName) : m_mgr(mgr), m_strName(pszName) {}

OvexTask::~OvexTask() = default;

void OvexTask::InitTaskCmdReqProcess(CmdMSG&) {}

void OvexTask::OvexTaskTimeInterval(std::int32_t) {}

OvexGnlTask::OvexGnlTask(OvexTaskMgr& mgr, const char* pszName) : OvexTask(mgr, pszName) {}

OvexGnlTask::~OvexGnlTask() = default;

void OvexGnlTask::OvexTaskCmdRecv(CmdMSG& msg) {
    if (msg.pHandler == nullptr) {
        HandleNoAsn1Msg(msg);
        return;
    }
    try {
        msg.pHandler(msg.pReq, msg.pRes, this);
    } catch (const std::exception& e) {
        // The text is set before the report, so an override of OvexTaskCmdResp already finds it in
        // the message.
        msg.strError = std::string("handler failed: ") + e.what();
        OvexTaskCmdResp(OVEX_ERR_TASK, msg);
        return;
    } catch (...) {
        msg.strError = "handler failed with an unknown exception";
        OvexTaskCmdResp(OVEX_ERR_TASK, msg);
        return;
    }
    OvexTaskCmdResp(OVEX_SUCCESS, msg);
}

void OvexGnlTask::OvexTaskCmdResp(OvexErrorCode eResult, CmdMSG& msg) {
    msg.eResult = eResult;
}

void OvexGnlTask::HandleNoAsn1Msg(TECmdMsg& msg) {
    // Written directly, because OvexTaskCmdResp needs a CmdMSG and only the base part is at hand
    // here.
    msg.eResult = OVEX_ERR_NO_HANDLER;
    msg.strError = "no handler is registered and task " + Name() + " takes no raw messages";
}

OvexTaskMgr& OvexTaskMgr::Instance() {
    // Leaked on purpose: commands may still be dispatched while the static
    // destructors of the process run at exit.
    static OvexTaskMgr* s_pMgr = new OvexTaskMgr;
    return *s_pMgr;
}

OvexErrorCode OvexTaskMgr::RunCommand(OvexTask& task, CmdMSG& msg) {
    // The destructor lowers the count on every way out, also when no thread could be started.
    struct RunningScope {
        std::atomic<std::size_t>& count;
        explicit RunningScope(std::atomic<std::size_t>& c) : count(c) { ++count; }
        ~RunningScope() { --count; }
    } running(m_nRunning);
    try {
        std::thread thread([&task, &msg] {
            // Nothing may leave the thread function.
            try {
                task.InitTaskCmdReqProcess(msg);
                task.OvexTaskCmdRecv(msg);
            } catch (const std::exception& e) {
                msg.eResult = OVEX_ERR_TASK;
                msg.strError = std::string("task ") + task.Name() + " failed: " + e.what();
            } catch (...) {
                msg.eResult = OVEX_ERR_TASK;
                msg.strError = "task " + task.Name() + " failed with an unknown exception";
            }
        });
        // The thread uses task and msg by reference, so both must outlive it; after the join its
        // writes to msg are visible here.
        thread.join();
    } catch (const std::system_error& e) {
        msg.eResult = OVEX_ERR_TASK;
        msg.strError = std::string("cannot start a thread for task ") + task.Name() + ": " + e.what();
    }
    // A task that never reports leaves eResult as it was, which is OVEX_SUCCESS in a fresh
    // message.
    return msg.eResult;
}

std::size_t OvexTaskMgr::RunningCount() const {
    return m_nRunning.load();
}
