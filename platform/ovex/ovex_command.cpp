// The command registry of the task framework: registration while a module
// is loaded, removal when it is unloaded, and what is registered.
#include "platform/ovex/OvexCommand.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/frameutil/FrameTrace.h"
#include "platform/ovex/detail/CmdRegistry.h"

namespace ovex_detail {

CmdRegistry& CmdRegistry::Instance() {
    static CmdRegistry* s_pRegistry = new CmdRegistry;
    return *s_pRegistry;
}

// Ids count up from 1, which leaves 0 free to mean that the code was already taken and nothing was
// registered.
std::uint64_t CmdRegistry::Register(const OvexAsnCmdEntry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A closing registration still holds its code: while an old dispatch is running, a new
    // registration of the same code gets 0.
    if (FindLocked(entry.nCmdCode, true) != nullptr) return 0;
    const std::uint64_t nId = m_nNextId++;
    // Each Registration has its own heap allocation, so the pointers Acquire hands out stay valid
    // when the vector grows or other entries are erased.
    m_vecRegs.push_back(std::make_unique<Registration>(Registration{nId, entry, 0, false}));
    m_vecEvents.push_back(OvexCmdRegistryEvent{OvexCmdRegistryEvent::Registered, entry});
    return nId;
}

// Blocks until the dispatches already counted have been released. A handler must not unregister
// its own command, since the wait would then be for itself. An unknown id is ignored.
void CmdRegistry::Unregister(std::uint64_t nId) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_vecRegs.begin(), m_vecRegs.end(),
                           [nId](const std::unique_ptr<Registration>& r) { return r->nId == nId; });
    if (it == m_vecRegs.end()) return;
    Registration* pReg = it->get();
    // From here on Acquire passes over the entry, so nInFlight can only fall and the wait below
    // can end.
    pReg->bClosing = true;
    m_vecEvents.push_back(OvexCmdRegistryEvent{OvexCmdRegistryEvent::Unregistered, pReg->entry});
    m_cvIdle.wait(lock, [pReg] { return pReg->nInFlight == 0; });
    // Other registrations may have come and gone while waiting.
    m_vecRegs.erase(
        std::find_if(m_vecRegs.begin(), m_vecRegs.end(),
                     [pReg](const std::unique_ptr<Registration>& r) { return r.get() == pReg; }));
}

Registration* CmdRegistry::Acquire(std::uint32_t nCmdCode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Registration* pReg = FindLocked(nCmdCode, false);
    if (pReg != nullptr) ++pReg->nInFlight;
    return pReg;
}

void CmdRegistry::Release(Registration* pReg) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // With two dispatches in flight, the step from 2 to 1 wakes nobody and the step from 1 to 0
    // does. Several Unregister calls may share the condition variable, so all are woken and each
    // checks its own count.
    if (--pReg->nInFlight == 0 && pReg->bClosing) m_cvIdle.notify_all();
}

std::vector<std::uint32_t> CmdRegistry::OpenCodes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::uint32_t> vecCodes;
    for (const auto& pReg : m_vecRegs) {
        if (!pReg->bClosing) vecCodes.push_back(pReg->entry.nCmdCode);
    }
    return vecCodes;
}

bool CmdRegistry::Find(std::uint32_t nCmdCode, OvexAsnCmdEntry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Registration* pReg = FindLocked(nCmdCode, false);
    if (pReg == nullptr) return false;
    // The copy counts no dispatch, so it does not hold back Unregister as Acquire does.
    entry = pReg->entry;
    return true;
}

std::vector<OvexCmdRegistryEvent> CmdRegistry::Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecEvents;
}

// The caller holds m_mutex. At most one entry can match, because Register refuses a code that is
// open or closing.
Registration* CmdRegistry::FindLocked(std::uint32_t nCmdCode, bool bWithClosing) {
    for (const auto& pReg : m_vecRegs) {
        if (pReg->entry.nCmdCode == nCmdCode && (bWithClosing || !pReg->bClosing)) return pReg.get();
    }
    return nullptr;
}

}  // namespace ovex_detail

using ovex_detail::CmdRegistry;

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
    // An object whose registration was refused holds 0 and leaves the earlier registration of the
    // code in place.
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
