#include "dbbackupframe/CDBBackupFrameProxy.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <ace/Guard_T.h>

#include "dbbackupframe/detail/StaticLockSingleton.h"
#include "dbbackupframe/detail/WaitStep.h"
#include "frameutil/CFrameStoreProc.h"
#include "platform/detail/SpinWait.h"
#include "platform/frameutil/FrameTrace.h"
#include "reliableevent/ReliableEvent.h"

namespace DBBACKUP_FRAME {

namespace {

using Guard = ACE_Guard<ACE_Thread_Mutex>;

// Takes m_mutexFuncHandle. Its critical sections are a search and a move, so
// a thread that finds it taken retries for a moment before it blocks
// (platform/detail/SpinWait.h). The guard owns the lock when locked().
class FuncHandleGuard : public Guard {
public:
    explicit FuncHandleGuard(ACE_Thread_Mutex& mutex) : Guard(mutex, true, Acquire(mutex) == 0 ? 1 : 0) {}

private:
    static int Acquire(ACE_Thread_Mutex& mutex) {
        if (dbfsync::TrySpinning([&mutex] { return mutex.tryacquire() == 0; })) return 0;
        return mutex.acquire();
    }
};

// The clock value left by one read; -1 when the source did not write it.
std::int32_t ReadBackupClock() {
    std::int32_t nTimeDiff = -1;
    CFrameStoreProc::GetTimeDiffForDbBackup(nTimeDiff);
    return nTimeDiff;
}

// Byte equality of two handles. Handles of one function on different threads
// have the same length and the same name, and differ only in the thread id at
// the end: the last eight bytes are compared first, so that a search through
// such handles mostly rejects with one comparison.
bool SameHandle(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n < sizeof(std::uint64_t)) return std::memcmp(a.data(), b.data(), n) == 0;
    std::uint64_t tailA;
    std::uint64_t tailB;
    std::memcpy(&tailA, a.data() + n - sizeof tailA, sizeof tailA);
    std::memcpy(&tailB, b.data() + n - sizeof tailB, sizeof tailB);
    return tailA == tailB && std::memcmp(a.data(), b.data(), n - sizeof tailA) == 0;
}

// The first entry equal to the handle, searched from the front.
std::vector<std::string>::iterator Find(std::vector<std::string>& registry,
                                        const std::string& handle) {
    return std::find_if(registry.begin(), registry.end(),
                        [&handle](const std::string& entry) { return SameHandle(entry, handle); });
}

}  // namespace

std::atomic<CDBBackupFrameProxy*> CDBBackupFrameProxy::m_pInstance{nullptr};

CDBBackupFrameProxy* CDBBackupFrameProxy::Instance() {
    return detail::InstanceUnderStaticLock(m_pInstance, [] { return new CDBBackupFrameProxy; });
}

void CDBBackupFrameProxy::Destroy() {
    detail::DestroyUnderStaticLock(m_pInstance, [](CDBBackupFrameProxy* p) { delete p; });
}

// Runs under the static-object lock (taken by Instance()).
CDBBackupFrameProxy::CDBBackupFrameProxy()
    : m_nTimeFromDbBackup(-1), m_bPauseEvent(false), m_pWake(new detail::WaitWake) {
    const std::int32_t nTimeDiff = ReadBackupClock();
    Guard guard(m_mutexTimeFlag);
    m_nTimeFromDbBackup.store(nTimeDiff);
}

CDBBackupFrameProxy::~CDBBackupFrameProxy() = default;

// The handle is copied before the lock is taken, so the critical section is
// the search and a move (plus, rarely, the array growing).
void CDBBackupFrameProxy::PushAppFuncHandle(const std::string& strAppFuncHandle) {
    std::string copy(strAppFuncHandle);
    FuncHandleGuard guard(m_mutexFuncHandle);
    if (!guard.locked()) return;
    if (Find(m_vecAppFuncHandle, copy) != m_vecAppFuncHandle.end()) {
        FrameUtil::Trace("[CDBBackupFrameProxy::PushAppFuncHandle] strAppFuncHandle %s already exists.",
                         strAppFuncHandle.c_str());
        return;
    }
    m_vecAppFuncHandle.push_back(std::move(copy));
}

// The erased string is moved out and released after the lock.
void CDBBackupFrameProxy::EraseAppFuncHandle(const std::string& strAppFuncHandle) {
    std::string erased;
    FuncHandleGuard guard(m_mutexFuncHandle);
    if (!guard.locked()) return;
    auto it = Find(m_vecAppFuncHandle, strAppFuncHandle);
    if (it == m_vecAppFuncHandle.end()) {
        FrameUtil::Trace("[CDBBackupFrameProxy::EraseAppFuncHandle] strAppFuncHandle %s not found.",
                         strAppFuncHandle.c_str());
        return;
    }
    erased = std::move(*it);
    m_vecAppFuncHandle.erase(it);
    guard.release();
    m_pWake->Notify();
}

void CDBBackupFrameProxy::PushSuspentFuncHandle(const std::string& strSuspentFuncHandle) {
    std::string copy(strSuspentFuncHandle);
    FuncHandleGuard guard(m_mutexFuncHandle);
    if (!guard.locked()) return;
    if (Find(m_vecSuspentFuncHandle, copy) != m_vecSuspentFuncHandle.end()) {
        FrameUtil::Trace("[CDBBackupFrameProxy::PushSuspentFuncHandle] SuspentFuncHandle %s already exists.",
                         strSuspentFuncHandle.c_str());
        return;
    }
    m_vecSuspentFuncHandle.push_back(std::move(copy));
    guard.release();
    m_pWake->Notify();
}

void CDBBackupFrameProxy::EraseSuspentFuncHandle(const std::string& strSuspentFuncHandle) {
    std::string erased;
    FuncHandleGuard guard(m_mutexFuncHandle);
    if (!guard.locked()) return;
    auto it = Find(m_vecSuspentFuncHandle, strSuspentFuncHandle);
    if (it == m_vecSuspentFuncHandle.end()) {
        FrameUtil::Trace("[CDBBackupFrameProxy::EraseSuspentFuncHandle] SuspentFuncHandle %s not found.",
                         strSuspentFuncHandle.c_str());
        return;
    }
    erased = std::move(*it);
    m_vecSuspentFuncHandle.erase(it);
    guard.release();
}

bool CDBBackupFrameProxy::IsAnyAppRunning() {
    FuncHandleGuard guard(m_mutexFuncHandle);
    // If the registries cannot be read, answer "running": a clean answer the
    // state does not back would let a backup start under a working function.
    if (!guard.locked()) return true;
    for (const std::string& handle : m_vecAppFuncHandle) {
        if (Find(m_vecSuspentFuncHandle, handle) == m_vecSuspentFuncHandle.end()) {
            return true;
        }
    }
    return false;
}

void CDBBackupFrameProxy::TraceAppFuncHandle(const std::string& strLabel) {
    FuncHandleGuard guard(m_mutexFuncHandle);
    if (!guard.locked()) return;
    const char* label = strLabel.c_str();
    FrameUtil::Trace("[TraceAppFuncHandle.m_vecAppFuncHandle] begin ------------------");
    for (const std::string& handle : m_vecAppFuncHandle) {
        FrameUtil::Trace("[TraceAppFuncHandle.m_vecAppFuncHandle][%s]: %s", label, handle.c_str());
    }
    FrameUtil::Trace("[TraceAppFuncHandle.m_vecAppFuncHandle] end ------------------");
    FrameUtil::Trace("[TraceAppFuncHandle.m_vecSuspentFuncHandle] begin ------------------");
    for (const std::string& handle : m_vecSuspentFuncHandle) {
        FrameUtil::Trace("[TraceAppFuncHandle.m_vecSuspentFuncHandle][%s]: %s", label, handle.c_str());
    }
    FrameUtil::Trace("[TraceAppFuncHandle.m_vecSuspentFuncHandle] end ------------------");
}

std::int32_t CDBBackupFrameProxy::GetTimeFlag() {
    Guard guard(m_mutexTimeFlag);
    return m_nTimeFromDbBackup.load();
}

void CDBBackupFrameProxy::SetTimeFlag(std::int32_t nTimeFlag) {
    Guard guard(m_mutexTimeFlag);
    if (!guard.locked()) return;
    m_nTimeFromDbBackup.store(nTimeFlag);
    guard.release();
    m_pWake->Notify();
}

bool CDBBackupFrameProxy::IsBlock() {
    const std::int32_t t = m_nTimeFromDbBackup.load();
    return t >= 0 && t < kDBBackupTimeout;
}

bool CDBBackupFrameProxy::IsAppTimeout() {
    return m_nTimeFromDbBackup.load() >= kAppTimeout;
}

bool CDBBackupFrameProxy::IsDBBackupTimeout() {
    return m_nTimeFromDbBackup.load() >= kDBBackupTimeout;
}

void CDBBackupFrameProxy::OnBeginDBBackup() {
    PauseEvent();
    const std::int32_t nTimeDiff = ReadBackupClock();
    Guard guard(m_mutexTimeFlag);
    if (!guard.locked()) return;
    m_nTimeFromDbBackup.store(nTimeDiff);
    guard.release();
    m_pWake->Notify();
}

void CDBBackupFrameProxy::OnEndDBBackup() {
    ResumeEvent();
    Guard guard(m_mutexTimeFlag);
    if (!guard.locked()) return;
    m_nTimeFromDbBackup.store(-1);
    guard.release();
    m_pWake->Notify();
}

void CDBBackupFrameProxy::AppendPauseEvent(std::vector<std::int32_t>& vecEventId) {
    Guard guard(m_mutexPauseEvent);
    if (!guard.locked()) return;
    if (!m_bPauseEvent.load()) {
        m_bPauseEvent.store(true);
        m_vecPauseEvent.insert(m_vecPauseEvent.end(), vecEventId.begin(), vecEventId.end());
    } else if (m_vecPauseEvent.empty()) {
        // All events are already requested.
    } else if (vecEventId.empty()) {
        m_vecPauseEvent.clear();
    } else {
        m_vecPauseEvent.insert(m_vecPauseEvent.end(), vecEventId.begin(), vecEventId.end());
    }
}

// The lock is held across the service call so that the list cannot change
// while the service is being told.
void CDBBackupFrameProxy::PauseEvent() {
    if (!m_bPauseEvent.load()) return;
    Guard guard(m_mutexPauseEvent);
    if (!guard.locked()) return;
    NSTE_util::ReliableEventProxy* service = NSTE_util::ReliableEventProxy::Instance();
    if (service == nullptr) return;  // the host has installed no service
    service->PauseEventByDbBackup(m_vecPauseEvent);
}

void CDBBackupFrameProxy::ResumeEvent() {
    if (!m_bPauseEvent.load()) return;
    NSTE_util::ReliableEventProxy* service = NSTE_util::ReliableEventProxy::Instance();
    if (service == nullptr) return;
    service->ResumeEventByDbBackup();
}

}  // namespace DBBACKUP_FRAME
