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
    auto fail = [&strError](OvexErrorCode eResult, std::string strText) {
        strError = std::move(strText);
        return eResult;
    };

    if (nLen > kOvexMaxCmdBody) {
        return fail(OVEX_ERR_TOO_LARGE, strCmd + ": request body of " + std::to_string(nLen) +
                                            " bytes exceeds the limit of " + std::to_string(kOvexMaxCmdBody) +
                                            " bytes");
    }
    InFlight cmd(nCmdCode);
    if (!cmd) return fail(OVEX_ERR_UNKNOWN_CMD, "unknown command code " + std::to_string(nCmdCode));
    const OvexAsnCmdEntry& entry = cmd.Entry();

    std::unique_ptr<AsnType> pReq;
    try {
        if (entry.pReqFactory != nullptr) {
            pReq = Make<AsnType>(entry.pReqFactory, "request", nCmdCode);
            AsnDecodeMessage(*pReq, pBody, nLen);
        } else if (nLen != 0) {
            return fail(OVEX_ERR_DECODE,
                        strCmd + " takes no request body, got " + std::to_string(nLen) + " bytes");
        }
    } catch (const AsnDecodeError& e) {
        return fail(OVEX_ERR_DECODE, strCmd + ": " + e.what());
    } catch (const std::exception& e) {
        return fail(OVEX_ERR_TASK, strCmd + ": " + e.what());
    }

    std::unique_ptr<AsnType> pRes;
    std::unique_ptr<OvexGnlTask> pTask;
    CmdMSG msg;
    OvexTaskMgr& mgr = OvexTaskMgr::Instance();
    try {
        if (entry.pResFactory != nullptr) pRes = Make<AsnType>(entry.pResFactory, "response", nCmdCode);
        if (entry.pTaskFactory == nullptr) return fail(OVEX_ERR_TASK, strCmd + " has no task factory");
        pTask = Make<OvexGnlTask>(entry.pTaskFactory, "task", nCmdCode, mgr);
        msg.nCmdCode = nCmdCode;
        if (nLen != 0) msg.vecBody.assign(pBody, pBody + nLen);
    } catch (const std::exception& e) {
        return fail(OVEX_ERR_TASK, strCmd + ": " + e.what());
    }
    msg.pReq = pReq.get();
    msg.pRes = pRes.get();
    msg.pHandler = entry.pHandler;

    const OvexErrorCode eResult = mgr.RunCommand(*pTask, msg);
    if (eResult != OVEX_SUCCESS) return fail(eResult, strCmd + ": " + msg.strError);
    if (pRes == nullptr) return OVEX_SUCCESS;
    try {
        vecResponse = AsnEncodeMessage(*pRes);
    } catch (const std::exception& e) {
        vecResponse.clear();
        return fail(OVEX_ERR_ENCODE, strCmd + ": " + e.what());
    }
    return OVEX_SUCCESS;
}
