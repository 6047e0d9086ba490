#include "dbbackupframe/DBBackupGuard.h"

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "dbbackupframe/DBBackupGuardFrame.h"

namespace DBBACKUP_FRAME {

// The private part of a guard: the handle under which its function is
// registered; empty until Enter has returned. A plain value holder.
class CDBBackupGuardImpl {
public:
    std::string m_strAppFuncHandle;
};

// DBBackupGuardFrame::Instance() is null only if ACE's static-object lock
// cannot be taken; the guard then has nothing to register with and answers
// as if no backup were under way.

DBBackupGuard::DBBackupGuard(const std::string& strName) noexcept {
    try {
        m_pImpl.reset(new CDBBackupGuardImpl);
        if (DBBackupGuardFrame* frame = DBBackupGuardFrame::Instance()) {
            m_pImpl->m_strAppFuncHandle = frame->Enter(strName);
        }
    } catch (...) {
        // The guard stays usable: with an empty handle if Enter failed, or
        // without a private part if its allocation did.
    }
}

DBBackupGuard::~DBBackupGuard() {
    if (!m_pImpl) return;
    if (DBBackupGuardFrame* frame = DBBackupGuardFrame::Instance()) frame->Leave(m_pImpl->m_strAppFuncHandle);
    m_pImpl.reset();
}

bool DBBackupGuard::IsBlocked() {
    DBBackupGuardFrame* frame = DBBackupGuardFrame::Instance();
    return frame != nullptr && frame->IsBlocked();
}

// A guard without a private part still honours the block, under an empty
// handle: its function must not work on the database while a backup blocks.
void DBBackupGuard::Suspend() {
    DBBackupGuardFrame* frame = DBBackupGuardFrame::Instance();
    if (frame == nullptr) return;
    if (m_pImpl) {
        frame->Suspent(m_pImpl->m_strAppFuncHandle);
    } else {
        frame->Suspent(std::string());
    }
}

std::int32_t DBBackupGuard::TimeToStart() {
    DBBackupGuardFrame* frame = DBBackupGuardFrame::Instance();
    // Without a frame: the answer for a clock of -1.
    return frame != nullptr ? frame->TimeToStart() : CDBBackupFrameProxy::kAppTimeout + 1;
}

}  // namespace DBBACKUP_FRAME
