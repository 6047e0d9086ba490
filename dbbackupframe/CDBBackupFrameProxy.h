#pragma once
// The process-wide backup coordination state.
//
// CDBBackupFrameProxy holds the registries of running and suspended
// application functions, the backup clock with its verdicts and the list of
// reliable events to pause during a backup. Application threads (through
// DBBackupGuardFrame), the command task thread and the "CheckTimeFlag" poller
// all use the one instance at once.
//
// Locking: three member locks, never held together and never taken twice by
// one thread. Creation and destruction run under ACE's process-wide
// recursive static-object lock, which is always taken before a member lock.
// No operation reports an error to its caller.
//
// The proxy also owns the wake of the module's waits (used when a host turns
// prompt wake on, DBBackupGuardFrame::SetPromptWake): every change that may
// end a wait (a function leaves or suspends itself, a clock value is stored)
// signals it after the change, with none of the three locks held. The
// wake's own lock is taken alone, or before the registry lock while a
// waiting thread checks whether its wait is over.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ace/Thread_Mutex.h>

#include "Export.h"

namespace DBBACKUP_FRAME {

namespace detail {
class WaitWake;
}

class DBBACKUPFRAME_EXPORT CDBBackupFrameProxy {
public:
    // The instance, created on first call (with one read of the backup
    // clock, under the static-object lock). Null only if the static-object
    // lock cannot be taken. Any thread; the fast path takes no lock.
    static CDBBackupFrameProxy* Instance();

    // Destroys the instance; the next Instance() creates a fresh one. May
    // only be called when no other thread can still reach the instance.
    static void Destroy();

    // --- function-handle registries (lock: m_mutexFuncHandle) ---

    // Registers a running function; a handle already registered is traced
    // and not added again.
    void PushAppFuncHandle(const std::string& strAppFuncHandle);
    // Removes a running function; a handle not registered is traced.
    void EraseAppFuncHandle(const std::string& strAppFuncHandle);
    // Marks a function suspended; a handle already suspended is traced.
    void PushSuspentFuncHandle(const std::string& strSuspentFuncHandle);
    // Removes the suspension; a handle not suspended is traced.
    void EraseSuspentFuncHandle(const std::string& strSuspentFuncHandle);
    // True if some registered function is running and not suspended.
    bool IsAnyAppRunning();
    // Traces both registries as one consistent picture, each entry line
    // carrying the label in brackets.
    void TraceAppFuncHandle(const std::string& strLabel);

    // --- backup clock (writes and GetTimeFlag: m_mutexTimeFlag) ---

    std::int32_t GetTimeFlag();
    void SetTimeFlag(std::int32_t nTimeFlag);
    // 0 <= clock < 2400: application functions are blocked. No lock.
    bool IsBlock();
    // clock >= 600: the controller stops waiting for running functions. No lock.
    bool IsAppTimeout();
    // clock >= 2400: the backup is overdue. No lock.
    bool IsDBBackupTimeout();
    // Pauses reliable events (if asked for), then reads and stores the clock.
    void OnBeginDBBackup();
    // Resumes reliable events (if asked for) and sets the clock to -1.
    void OnEndDBBackup();

    // --- reliable-event pause list (lock: m_mutexPauseEvent) ---

    // Adds a pause request; an empty list means all events. The list is
    // only read.
    void AppendPauseEvent(std::vector<std::int32_t>& vecEventId);
    // Passes a copy of the pause list to the reliable-event service, if a
    // pause was ever requested.
    void PauseEvent();
    // Tells the service to resume, if a pause was ever requested. No lock.
    void ResumeEvent();

    // Clock thresholds, in seconds.
    static constexpr std::int32_t kAppTimeout = 600;
    static constexpr std::int32_t kDBBackupTimeout = 2400;

    CDBBackupFrameProxy(const CDBBackupFrameProxy&) = delete;
    CDBBackupFrameProxy& operator=(const CDBBackupFrameProxy&) = delete;

private:
    CDBBackupFrameProxy();
    ~CDBBackupFrameProxy();

    friend class detail::WaitWake;  // reaches m_pWake

    static std::atomic<CDBBackupFrameProxy*> m_pInstance;  // written under the static-object lock

    std::vector<std::string> m_vecAppFuncHandle;      // guarded by m_mutexFuncHandle
    std::vector<std::string> m_vecSuspentFuncHandle;  // guarded by m_mutexFuncHandle
    ACE_Thread_Mutex m_mutexFuncHandle;
    std::atomic<std::int32_t> m_nTimeFromDbBackup;  // guarded by m_mutexTimeFlag for writes; read without it
    ACE_Thread_Mutex m_mutexTimeFlag;
    std::atomic<bool> m_bPauseEvent;                // guarded by m_mutexPauseEvent for writes; read without it
    std::vector<std::int32_t> m_vecPauseEvent;      // guarded by m_mutexPauseEvent
    ACE_Thread_Mutex m_mutexPauseEvent;
    const std::unique_ptr<detail::WaitWake> m_pWake;  // set by the constructor; has its own lock
};

}  // namespace DBBACKUP_FRAME
