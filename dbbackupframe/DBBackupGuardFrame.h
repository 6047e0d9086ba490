#pragma once
// The facade through which application functions take part in a backup.
//
// DBBackupGuardFrame turns a function's name into a function handle and
// registers it as running, removes it again, tells whether a backup blocks
// application functions, holds a function while the block lasts, tells how
// long the backup controller still waits for running functions, and records
// which reliable events a module wants paused during a backup.
//
// The facade keeps no state of its own: every operation forwards to
// CDBBackupFrameProxy, fetched anew for each call. Creating it creates the
// proxy and then starts the "CheckTimeFlag" poller thread, which keeps the
// backup clock in step with the database for as long as the module stays
// loaded: unloading the module ends and joins every poller it started.
//
// Both waits (Suspent here, the clean-environment command in the module)
// poll in 3000 ms steps; a host may have them end early with SetPromptWake.
//
// Application code normally uses DBBackupGuard rather than the facade.
// All operations may be called from any thread; apart from the constructor
// (under the static-object lock) none holds a lock of its own.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Export.h"

namespace DBBACKUP_FRAME {

class DBBACKUPFRAME_EXPORT DBBackupGuardFrame {
public:
    // The facade, created on first call under ACE's static-object lock
    // (which creates the proxy and starts a poller). Null only if that lock
    // cannot be taken. Any thread; the fast path takes no lock.
    static DBBackupGuardFrame* Instance();

    // Destroys the facade; the poller it started keeps running, and the next
    // Instance() creates a new facade with a poller of its own. May only be
    // called when no thread is inside an operation of the facade or holds a
    // pointer from Instance().
    static void Destroy();

    // Builds the function handle "<name>_<thread id>" (the id of the calling
    // thread in unsigned decimal), traces it through TraceInfo, registers it
    // as running and returns it. A handle already registered is traced by
    // the proxy and stays registered once.
    std::string Enter(const std::string& strName);

    // Traces the handle through TraceInfo and removes it from the running
    // registry; a handle not registered is traced by the proxy.
    void Leave(const std::string& strAppFuncHandle);

    // Marks the handle suspended (so the controller no longer waits for
    // it), then blocks the calling thread in 3000 ms steps while a backup
    // blocks application functions, tracing a waiting line at the first
    // step and every 20th step after it. Then removes the suspension,
    // resumes reliable events and traces the resume line. Returns at once,
    // without sleeping, when nothing blocks. Holds no lock while it sleeps.
    // With prompt wake on (SetPromptWake), a step ends as soon as the block
    // ends.
    void Suspent(const std::string& strAppFuncHandle);

    // Traces the backup clock and answers whether it blocks application
    // functions (0 <= clock < 2400); when it does, also pauses the reliable
    // events that modules asked to pause.
    bool IsBlocked();

    // Seconds until the controller stops waiting for running functions:
    // 600 minus the backup clock (601 when no backup is under way), limited
    // to the range of the result.
    std::int32_t TimeToStart();

    // Asks for all reliable events to be paused while a backup blocks.
    void SuspendRelEvtOnBackup();
    // Asks for the listed reliable events to be paused while a backup
    // blocks.
    void SuspendRelEvtOnBackup(std::vector<std::int32_t> vecEventId);

    // Prompt wake for both waits of the module: Suspent, and the
    // controller's clean-environment command, which waits until no function
    // runs unsuspended. Off by default: each wait then checks once per
    // 3000 ms step, so it ends up to one step after what it waits for has
    // happened. On: a step still lasts at most 3000 ms and the waits write
    // the same trace lines at the same steps, but a step ends as soon as
    // what its wait waits for has happened: clean-environment answers right
    // after the last unsuspended function leaves or suspends itself (or the
    // clock reaches the application time-out), and Suspent returns right
    // after the clock leaves the blocking range (cancel-clean-environment, or
    // a poll that stores a clock outside it). The setting belongs to the
    // module, not to this object: it holds across Destroy() and Instance(),
    // and needs no facade. Any thread, at any time; a wait under way follows
    // the new setting from its next step.
    static void SetPromptWake(bool bPromptWake);

    DBBackupGuardFrame(const DBBackupGuardFrame&) = delete;
    DBBackupGuardFrame& operator=(const DBBackupGuardFrame&) = delete;

private:
    DBBackupGuardFrame();
    ~DBBackupGuardFrame() = default;

    static std::atomic<DBBackupGuardFrame*> m_pInstance;  // written under the static-object lock
};

}  // namespace DBBACKUP_FRAME
