#pragma once
// The command registry of the task framework, shared by registration
// (ovex_command.cpp) and dispatch (ovex_dispatch.cpp).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ovex/OvexCommand.h"

namespace ovex_detail {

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
    static CmdRegistry& Instance();

    std::uint64_t Register(const OvexAsnCmdEntry& entry);

    void Unregister(std::uint64_t nId);

    // The open registration of the code with one more dispatch counted, or
    // null. Release() must follow.
    Registration* Acquire(std::uint32_t nCmdCode);

    void Release(Registration* pReg);

    std::vector<std::uint32_t> OpenCodes();

    bool Find(std::uint32_t nCmdCode, OvexAsnCmdEntry& entry);

    std::vector<OvexCmdRegistryEvent> Events();

private:
    Registration* FindLocked(std::uint32_t nCmdCode, bool bWithClosing);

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

}  // namespace ovex_detail
