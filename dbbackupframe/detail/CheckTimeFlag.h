#pragma once
// The poll routine of the "CheckTimeFlag" poller.
//
// Internal (hidden in the shared library). DBBackupGuardFrame starts a
// LogTask that runs it; unit tests call it directly to examine one poll.
#include <cstdint>

namespace DBBACKUP_FRAME {
namespace detail {

// One poll: unless the process is exiting, reads the backup clock from the
// database, stores it after a successful read, pauses reliable events while
// the stored clock blocks and resumes them once the backup is overdue. The
// argument is not used. Always returns 0. Holds no lock of its own; runs on
// the poller thread.
std::uint32_t CheckTimeFlag(void* pArg);

}  // namespace detail
}  // namespace DBBACKUP_FRAME
