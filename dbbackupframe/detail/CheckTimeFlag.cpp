#include "dbbackupframe/detail/CheckTimeFlag.h"

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "frameutil/CFrameStoreProc.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/ovex/OvexExit.h"

namespace DBBACKUP_FRAME {
namespace detail {

std::uint32_t CheckTimeFlag(void* /*pArg*/) {
    if (OvexIsExit()) return 0;

    // Preset so that a read that fails without writing shows as -1 in the
    // trace lines below.
    std::int32_t nTimeFromDbBackup = -1;
    const std::uint32_t nStatus = CFrameStoreProc::GetTimeDiffForDbBackup(nTimeFromDbBackup);

    // Fetched anew for every poll, as the host may replace the proxy
    // (Destroy, then Instance) between two polls.
    CDBBackupFrameProxy* proxy = CDBBackupFrameProxy::Instance();
    if (proxy == nullptr) return 0;
    if (nStatus == 0) proxy->SetTimeFlag(nTimeFromDbBackup);

    // Both verdicts come from the stored clock (after a failed read, the
    // one stored earlier); the lines carry this poll's own value.
    if (proxy->IsBlock()) {
        proxy->PauseEvent();
        FrameUtil::Trace("[CheckTimeFlag] block m_nTimeFromDbBackup: %d", nTimeFromDbBackup);
    }
    if (proxy->IsDBBackupTimeout()) {
        proxy->ResumeEvent();
        FrameUtil::Trace("[CheckTimeFlag] dbbackup timeout m_nTimeFromDbBackup: %d", nTimeFromDbBackup);
    }
    return 0;
}

}  // namespace detail
}  // namespace DBBACKUP_FRAME
