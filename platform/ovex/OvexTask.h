#pragma once
// Tasks of the task framework.
//
// A command is carried to a task in a CmdMSG. The task manager runs each
// command on a thread of its own: it hands the message to the task with
// InitTaskCmdReqProcess and OvexTaskCmdRecv, and the task reports the
// outcome with OvexTaskCmdResp. The general task OvexGnlTask runs the
// command's handler. Several commands may run at once, each on its own
// thread with its own task.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../PlatformExport.h"

class AsnType;
class OvexGnlTask;
class OvexTaskMgr;

// Outcome of a command in the framework.
enum OvexErrorCode {
    OVEX_SUCCESS = 0,
    OVEX_ERR_UNKNOWN_CMD,  // no command is registered under the code
    OVEX_ERR_TOO_LARGE,    // the request body exceeds the framework's limit
    OVEX_ERR_DECODE,       // the request body is not a valid request
    OVEX_ERR_TASK,         // the task could not be made or run, or its handler failed
    OVEX_ERR_NO_HANDLER,   // the command has no handler and the task does not take raw messages
    OVEX_ERR_ENCODE,       // the response could not be encoded
};

// Message factory of a command: a new message object, owned by the caller.
using OvexAsnFactory = AsnType* (*)();
// Task factory of a command: a new task for the manager, owned by the caller.
using OvexGnlTaskFactory = OvexGnlTask* (*)(OvexTaskMgr&);
// Handler of a command: request, response (null for a command without a
// response message) and the task running it.
using OvexAsnCmdHandler = void (*)(AsnType*, AsnType*, OvexGnlTask*);

// A command as the transport delivered it, and its outcome.
struct TECmdMsg {
    std::uint32_t nCmdCode = 0;
    std::vector<std::uint8_t> vecBody;     // the encoded request
    OvexErrorCode eResult = OVEX_SUCCESS;  // set by the task
    std::string strError;                  // why, when eResult is not OVEX_SUCCESS
};

// A command on its way through a task: the raw message with the decoded
// request, the response to fill and the handler. The objects belong to the
// dispatcher, which outlives the task's run.
struct CmdMSG : TECmdMsg {
    AsnType* pReq = nullptr;
    AsnType* pRes = nullptr;
    OvexAsnCmdHandler pHandler = nullptr;
};

// Base of all tasks. Not copyable; a task is used by one thread at a time.
class PLATFORM_EXPORT OvexTask {
public:
    OvexTask(OvexTaskMgr& mgr, const char* pszName);
    // The virtual operations keep this order; tasks built against the
    // framework depend on it.
    virtual ~OvexTask();
    // Called on the task's thread before the command is received. The
    // default does nothing.
    virtual void InitTaskCmdReqProcess(CmdMSG& msg);
    // Processes the command and reports its outcome through OvexTaskCmdResp.
    virtual void OvexTaskCmdRecv(CmdMSG& msg) = 0;
    // Records the outcome of the command in the message.
    virtual void OvexTaskCmdResp(OvexErrorCode eResult, CmdMSG& msg) = 0;
    // Hook for periodic work every nIntervalMs milliseconds. This
    // framework starts no timers of its own; the default does nothing.
    virtual void OvexTaskTimeInterval(std::int32_t nIntervalMs);

    const std::string& Name() const { return m_strName; }
    OvexTaskMgr& TaskMgr() const { return m_mgr; }

    OvexTask(const OvexTask&) = delete;
    OvexTask& operator=(const OvexTask&) = delete;

protected:
    // Processes a command that reaches the task without an ASN.1 handler.
    virtual void HandleNoAsn1Msg(TECmdMsg& msg) = 0;

private:
    OvexTaskMgr& m_mgr;
    std::string m_strName;
};

// The general task: runs the handler of the command on its thread.
class PLATFORM_EXPORT OvexGnlTask : public OvexTask {
public:
    OvexGnlTask(OvexTaskMgr& mgr, const char* pszName);
    ~OvexGnlTask() override;
    // Runs the handler with request, response and this task, then reports
    // OVEX_SUCCESS, or OVEX_ERR_TASK with the text if the handler threw. A
    // command without handler goes to HandleNoAsn1Msg.
    void OvexTaskCmdRecv(CmdMSG& msg) override;
    void OvexTaskCmdResp(OvexErrorCode eResult, CmdMSG& msg) override;

protected:
    // A general task takes no raw messages: answers OVEX_ERR_NO_HANDLER.
    void HandleNoAsn1Msg(TECmdMsg& msg) override;
};

// Runs commands on task threads. Thread-safe.
class PLATFORM_EXPORT OvexTaskMgr {
public:
    OvexTaskMgr() = default;

    // The process's task manager; never destroyed.
    static OvexTaskMgr& Instance();

    // Runs the command on a new thread of the task (InitTaskCmdReqProcess,
    // then OvexTaskCmdRecv) and returns when the thread has ended. If no
    // thread can be started, the outcome is OVEX_ERR_TASK. Returns the
    // outcome recorded in the message.
    OvexErrorCode RunCommand(OvexTask& task, CmdMSG& msg);

    // Number of commands running at this moment.
    std::size_t RunningCount() const;

    OvexTaskMgr(const OvexTaskMgr&) = delete;
    OvexTaskMgr& operator=(const OvexTaskMgr&) = delete;

private:
    std::atomic<std::size_t> m_nRunning{0};
};
