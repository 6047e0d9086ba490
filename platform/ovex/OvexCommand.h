#pragma once
// Command registry and dispatch of the task framework.
//
// A module registers its commands while it is loaded, with one
// CRegisterAsnCmd_WhenLoadModule object of static storage per command; the
// object's destructor, run when the module is unloaded, removes the
// command again. OvexDispatchCommand delivers a command code with its
// encoded request to the registered handler and returns the encoded
// response. The registry keeps a log of every registration and removal, so
// that hosts and tests can see which modules came and went, in order.
//
// All functions are thread-safe. Dispatches run at once, each on a general
// task thread of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../PlatformExport.h"
#include "../asn/AsnBuf.h"
#include "OvexTask.h"

// One registered command, with the arguments it was registered with.
struct OvexAsnCmdEntry {
    std::uint32_t nCmdCode = 0;
    OvexAsnFactory pReqFactory = nullptr;  // null: the command has no request message
    OvexAsnFactory pResFactory = nullptr;  // null: the command has no response message
    std::uint8_t nCmdAttr = 0;             // kept for the host; the framework does not interpret it
    OvexGnlTaskFactory pTaskFactory = nullptr;
    OvexAsnCmdHandler pHandler = nullptr;  // null: the task gets the command as a raw message
    bool bCmdFlag = false;                 // kept for the host; the framework does not interpret it
};

// One entry of the registry's log.
struct OvexCmdRegistryEvent {
    enum Kind { Registered, Unregistered } eKind;
    OvexAsnCmdEntry entry;
};

// Registers one command for the lifetime of the object. A code that is
// already registered is refused with a trace line; the object then removes
// nothing when destroyed.
class PLATFORM_EXPORT CRegisterAsnCmd_WhenLoadModule {
public:
    CRegisterAsnCmd_WhenLoadModule(std::uint32_t nCmdCode, OvexAsnFactory pReqFactory,
                                   OvexAsnFactory pResFactory, std::uint8_t nCmdAttr,
                                   OvexGnlTaskFactory pTaskFactory, OvexAsnCmdHandler pHandler,
                                   bool bCmdFlag);
    // Removes the command: new dispatches of its code fail at once, and the
    // destructor returns once the dispatches still running have finished
    // (so the module's code stays mapped while it runs). Must not run on
    // the thread of a handler of the same command.
    ~CRegisterAsnCmd_WhenLoadModule();

    bool IsRegistered() const { return m_nRegistrationId != 0; }

    CRegisterAsnCmd_WhenLoadModule(const CRegisterAsnCmd_WhenLoadModule&) = delete;
    CRegisterAsnCmd_WhenLoadModule& operator=(const CRegisterAsnCmd_WhenLoadModule&) = delete;

private:
    std::uint64_t m_nRegistrationId;  // 0 when refused
};

// Codes of the commands that can be dispatched now, in order of registration.
PLATFORM_EXPORT std::vector<std::uint32_t> OvexRegisteredCmdCodes();

// The registration of a code that can be dispatched now; false if none.
PLATFORM_EXPORT bool OvexFindRegisteredCmd(std::uint32_t nCmdCode, OvexAsnCmdEntry& entry);

// Every registration and removal since the process started, oldest first.
PLATFORM_EXPORT std::vector<OvexCmdRegistryEvent> OvexCmdRegistryEvents();

// Largest request body that dispatch accepts.
constexpr std::size_t kOvexMaxCmdBody = AsnBuf::kDefaultCapacity;

// Runs one command and waits for it:
//  1. looks up the code (OVEX_ERR_UNKNOWN_CMD) and refuses bodies above
//     kOvexMaxCmdBody (OVEX_ERR_TOO_LARGE);
//  2. makes the request with the request factory and decodes the whole body
//     into it (OVEX_ERR_DECODE; a command without request message takes an
//     empty body only);
//  3. makes the response and the task with their factories and runs the
//     handler on a general task thread of the task manager (OVEX_ERR_TASK
//     when that fails, or the task's own outcome);
//  4. encodes the response into vecResponse, which stays empty for a
//     command without response message (OVEX_ERR_ENCODE).
// Frees everything it made. On failure vecResponse is empty and strError
// says what went wrong; on success strError is empty.
PLATFORM_EXPORT OvexErrorCode OvexDispatchCommand(std::uint32_t nCmdCode, const std::uint8_t* pBody,
                                                  std::size_t nLen, std::vector<std::uint8_t>& vecResponse,
                                                  std::string& strError);
