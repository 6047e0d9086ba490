#include "platform/ovex/OvexCommand.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/asn/AsnType.h"
#include "platform/frameutil/FrameTrace.h"

namespace {

// A registration and the dispatches of it that are running.
struct Registration {
    std::uint64_t nId;
    OvexAsnCmdEntry entry;
    std::size_t nInFlight;  // guarded by the registry's mutex
    bool bClosing;          // guarded by the registry's mutex; no new dispatches
};

class CmdRegistry {
public:
    // Leaked on purpose: modules unregister from their static destructors,
    // which may run after this library's.
    static CmdRegistry& Instance() {
        static CmdRegistry* s_pRegistry = new CmdRegistry;
        return *s_pRegistry;
    }

    std::uint64_t Register(const OvexAsnCmdEntry& entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (FindLocked(entry.nCmdCode, true) != nullptr) return 0;
        const std::uint64_t nId = m_nNextId++;
        m_vecRegs.push_back(std::make_unique<Registration>(Registration{nId, entry, 0, false}));
        m_vecEvents.push_back(OvexCmdRegistryEvent{OvexCmdRegistryEvent::Registered, entry});
        return nId;
    }

    void Unregister(std::uint64_t nId) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_vecRegs.begin(), m_vecRegs.end(),
                               [nId](const std::unique_ptr<Registration>& r) { return r->nId == nId; });
        if (it == m_vecRegs.end()) return;
        Registration* pReg = it->get();
        pReg->bClosing = true;
        m_vecEvents.push_back(OvexCmdRegistryEvent{OvexCmdRegistryEvent::Unregistered, pReg->entry});
        m_cvIdle.wait(lock, [pReg] { return pReg->nInFlight == 0; });
        // Other registrations may have come and gone while waiting.
        m_vecRegs.erase(
            std::find_if(m_vecRegs.begin(), m_vecRegs.end(),
                         [pReg](const std::unique_ptr<Registration>& r) { return r.get() == pReg; }));
    }

    // The open registration of the code with one more dispatch counted, or
    // null. Release() must follow.
    Registration* Acquire(std::uint32_t nCmdCode) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Registration* pReg = FindLocked(nCmdCode, false);
        if (pReg != nullptr) ++pReg->nInFlight;
        return pReg;
    }

    void Release(Registration* pReg) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--pReg->nInFlight == 0 && pReg->bClosing) m_cvIdle.notify_all();
    }

    std::vector<std::uint32_t> OpenCodes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::uint32_t> vecCodes;
        for (const auto& pReg : m_vecRegs) {
            if (!pReg->bClosing) vecCodes.push_back(pReg->entry.nCmdCode);
        }
        return vecCodes;
    }

    bool Find(std::uint32_t nCmdCode, OvexAsnCmdEntry& entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Registration* pReg = FindLocked(nCmdCode, false);
        if (pReg == nullptr) return false;
        entry = pReg->entry;
        return true;
    }

    std::vector<OvexCmdRegistryEvent> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecEvents;
    }

private:
    Registration* FindLocked(std::uint32_t nCmdCode, bool bWithClosing) {
        for (const auto& pReg : m_vecRegs) {
            if (pReg->entry.nCmdCode == nCmdCode && (bWithClosing || !pReg->bClosing)) return pReg.get();
        }
        return nullptr;
    }

    std::mutex m_mutex;
    std::condition_variable m_cvIdle;                      // a closing registration became idle
    std::vector<std::unique_ptr<Registration>> m_vecRegs;  // guarded by m_mutex, in order of registration
    std::vector<OvexCmdRegistryEvent> m_vecEvents;         // guarded by m_mutex
    std::uint64_t m_nNextId = 1;                           // guarded by m_mutex
};

// Counts one dispatch of a registration for the lifetime of the object.
class InFlight {
public:
    explicit InFlight(std::uint32_t nCmdCode) : m_pReg(CmdRegistry::Instance().Acquire(nCmdCode)) {}
    ~InFlight() {
        if (m_pReg != nullptr) CmdRegistry::Instance().Release(m_pReg);
    }
    explicit operator bool() const { return m_pReg != nullptr; }
    // The entry does not change while the dispatch is counted.
    const OvexAsnCmdEntry& Entry() const { return m_pReg->entry; }

    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    Registration* m_pReg;
};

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

CRegisterAsnCmd_WhenLoadModule::CRegisterAsnCmd_WhenLoadModule(
    std::uint32_t nCmdCode, OvexAsnFactory pReqFactory, OvexAsnFactory pResFactory, std::uint8_t nCmdAttr,
    OvexGnlTaskFactory pTaskFactory, OvexAsnCmdHandler pHandler, bool bCmdFlag)
    : m_nRegistrationId(CmdRegistry::Instance().Register(
          OvexAsnCmdEntry{nCmdCode, pReqFactory, pResFactory, nCmdAttr, pTaskFactory, pHandler, bCmdFlag})) {
    if (m_nRegistrationId == 0) {
        FrameUtil::Trace("[CRegisterAsnCmd_WhenLoadModule] command %u is already registered.", nCmdCode);
    }
}

CRegisterAsnCmd_WhenLoadModule::~CRegisterAsnCmd_WhenLoadModule() {
    if (m_nRegistrationId != 0) CmdRegistry::Instance().Unregister(m_nRegistrationId);
}

std::vector<std::uint32_t> OvexRegisteredCmdCodes() {
    return CmdRegistry::Instance().OpenCodes();
}

bool OvexFindRegisteredCmd(std::uint32_t nCmdCode, OvexAsnCmdEntry& entry) {
    return CmdRegistry::Instance().Find(nCmdCode, entry);
}

std::vector<OvexCmdRegistryEvent> OvexCmdRegistryEvents() {
    return CmdRegistry::Instance().Events();
}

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
