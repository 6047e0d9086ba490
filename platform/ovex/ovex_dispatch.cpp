// Dispatch of a command of the task framework: its request decoded, its
// task run on a general-task thread, its response encoded.
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/asn/AsnType.h"
#include "platform/ovex/OvexCommand.h"
#include "platform/ovex/detail/CmdRegistry.h"

namespace {

using ovex_detail::InFlight;

// Makes one object with a factory; a factory that returns null is a failed
// task.
template <class T, class Factory, class... Args>
std::unique_ptr<T> Make(Factory pFactory, const char* pszWhat, std::uint32_t nCmdCode, Args&... args) {
    std::unique_ptr<T> p(pFactory(args...));
    if (p == nullptr) {
        throw std::runtime_error(std::string(pszWhat) + " factory of command " + std::to_string(nCmdCode) +
                                 " returned null");
    }
    return p;
}

// A failed dispatch: its text goes to strError, its code is returned.
OvexErrorCode Failed(std::string& strError, OvexErrorCode eResult, std::string strText) {
    strError = std::move(strText);
    return eResult;
}

// Makes the command's request and decodes the body into it; a command
// without a request factory takes no body.
OvexErrorCode DecodeRequest(const OvexAsnCmdEntry& entry, const std::string& strCmd, const std::uint8_t* pBody,
                            std::size_t nLen, std::unique_ptr<AsnType>& pReq, std::string& strError) {
    try {
        if (entry.pReqFactory != nullptr) {
            pReq = Make<AsnType>(entry.pReqFactory, "request", entry.nCmdCode);
            AsnDecodeMessage(*pReq, pBody, nLen);
        } else if (nLen != 0) {
            return Failed(strError, OVEX_ERR_DECODE,
                          strCmd + " takes no request body, got " + std::to_string(nLen) + " bytes");
        }
    } catch (const AsnDecodeError& e) {
        return Failed(strError, OVEX_ERR_DECODE, strCmd + ": " + e.what());
    } catch (const std::exception& e) {
        return Failed(strError, OVEX_ERR_TASK, strCmd + ": " + e.what());
    }
    return OVEX_SUCCESS;
}

// What one run of a command needs besides its request, destroyed after the
// run in the reverse order of these members.
struct PreparedRun {
    std::unique_ptr<AsnType> pRes;
    std::unique_ptr<OvexGnlTask> pTask;
    CmdMSG msg;
};

// Makes the command's response and task, and the message with the code and
// the body.
OvexErrorCode PrepareRun(const OvexAsnCmdEntry& entry, const std::string& strCmd, const std::uint8_t* pBody,
                         std::size_t nLen, OvexTaskMgr& mgr, PreparedRun& run, std::string& strError) {
    try {
        if (entry.pResFactory != nullptr) run.pRes = Make<AsnType>(entry.pResFactory, "response", entry.nCmdCode);
        if (entry.pTaskFactory == nullptr) return Failed(strError, OVEX_ERR_TASK, strCmd + " has no task factory");
        run.pTask = Make<OvexGnlTask>(entry.pTaskFactory, "task", entry.nCmdCode, mgr);
        run.msg.nCmdCode = entry.nCmdCode;
        if (nLen != 0) run.msg.vecBody.assign(pBody, pBody + nLen);
    } catch (const std::exception& e) {
        return Failed(strError, OVEX_ERR_TASK, strCmd + ": " + e.what());
    }
    return OVEX_SUCCESS;
}

// Runs the task on the general-task thread, then encodes its response, if
// the command has one.
OvexErrorCode RunAndEncode(OvexTaskMgr& mgr, PreparedRun& run, const std::string& strCmd,
                           std::vector<std::uint8_t>& vecResponse, std::string& strError) {
    const OvexErrorCode eResult = mgr.RunCommand(*run.pTask, run.msg);
    if (eResult != OVEX_SUCCESS) return Failed(strError, eResult, strCmd + ": " + run.msg.strError);
    if (run.pRes == nullptr) return OVEX_SUCCESS;
    try {
        vecResponse = AsnEncodeMessage(*run.pRes);
    } catch (const std::exception& e) {
        vecResponse.clear();
        return Failed(strError, OVEX_ERR_ENCODE, strCmd + ": " + e.what());
    }
    return OVEX_SUCCESS;
}

}  // namespace

OvexErrorCode OvexDispatchCommand(std::uint32_t nCmdCode, const std::uint8_t* pBody, std::size_t nLen,
                                  std::vector<std::uint8_t>& vecResponse, std::string& strError) {
    vecResponse.clear();
    strError.clear();
    const std::string strCmd = "command " + std::to_string(nCmdCode);

    if (nLen > kOvexMaxCmdBody) {
        return Failed(strError, OVEX_ERR_TOO_LARGE,
                      strCmd + ": request body of " + std::to_string(nLen) + " bytes exceeds the limit of " +
                          std::to_string(kOvexMaxCmdBody) + " bytes");
    }
    InFlight cmd(nCmdCode);
    if (!cmd) return Failed(strError, OVEX_ERR_UNKNOWN_CMD, "unknown command code " + std::to_string(nCmdCode));
    const OvexAsnCmdEntry& entry = cmd.Entry();

    std::unique_ptr<AsnType> pReq;
    OvexErrorCode eResult = DecodeRequest(entry, strCmd, pBody, nLen, pReq, strError);
    if (eResult != OVEX_SUCCESS) return eResult;

    OvexTaskMgr& mgr = OvexTaskMgr::Instance();
    PreparedRun run;
    eResult = PrepareRun(entry, strCmd, pBody, nLen, mgr, run, strError);
    if (eResult != OVEX_SUCCESS) return eResult;
    run.msg.pReq = pReq.get();
    run.msg.pRes = run.pRes.get();
    run.msg.pHandler = entry.pHandler;

    return RunAndEncode(mgr, run, strCmd, vecResponse, strError);
}
