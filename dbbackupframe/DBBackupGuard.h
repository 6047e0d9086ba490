#pragma once
// The scoped guard that application code holds while one of its functions
// works on the database.
//
// Constructing a guard with the function's name registers the function as
// running (under the handle "<name>_<thread id>"); destroying it removes the
// registration. While it lives, the function can ask whether a backup blocks
// it, wait until the block is over, and learn how long the backup controller
// still waits for running functions:
//
//     DBBACKUP_FRAME::DBBackupGuard guard("AlarmSync");
//     if (guard.IsBlocked()) guard.Suspend();
//     ... work on the database ...
//
// The first guard of the process creates DBBackupGuardFrame and with it the
// coordination state and the "CheckTimeFlag" poller. A guard is used by one
// thread at a time; it may be destroyed on another thread than the one that
// constructed it (it keeps the handle it registered).
#include <cstdint>
#include <memory>
#include <string>

#include "Export.h"

namespace DBBACKUP_FRAME {

class CDBBackupGuardImpl;

class DBBACKUPFRAME_EXPORT DBBackupGuard {
public:
    // Registers the function through DBBackupGuardFrame::Enter. Never
    // throws: if the registration fails (memory exhausted), the guard is
    // constructed all the same and holds an empty handle.
    explicit DBBackupGuard(const std::string& strName) noexcept;

    // Removes the registration through DBBackupGuardFrame::Leave, also for
    // an empty handle (which the coordination state traces as not found).
    ~DBBackupGuard();

    DBBackupGuard(const DBBackupGuard&) = delete;
    DBBackupGuard& operator=(const DBBackupGuard&) = delete;

    // True while a backup blocks application functions; then also pauses
    // the reliable events that modules asked to pause.
    bool IsBlocked();

    // Returns once the backup no longer blocks: at once if nothing blocks,
    // otherwise after waiting in 3000 ms steps, suspended so that the
    // controller does not wait for this function meanwhile.
    void Suspend();

    // Seconds until the controller stops waiting for running functions
    // (600 minus the backup clock; 601 when no backup is under way).
    std::int32_t TimeToStart();

private:
    // Owned; null only if its allocation failed.
    std::unique_ptr<CDBBackupGuardImpl> m_pImpl;
};

}  // namespace DBBACKUP_FRAME
