// The in-process reliable-event service (see ReliableEventService.h).
//
// Why nothing held is stranded: a held event that may be delivered (its id
// is not paused) is always either in delivery or certain to be taken by a
// thread that is draining. Pauses are lifted only by operations that drain
// afterwards; a drainer stops only when, under the lock, no deliverable
// event outside the ids in delivery is left; and a drainer that finishes a
// held event clears its id and looks for the next one in the same lock
// scope. Publish adds to the queue of an unpaused id only while that id has
// held events (so a drainer will reach them) or a held event in delivery (so
// its drainer will look again).
//
// Acquiring a default ACE_Thread_Mutex cannot fail short of memory
// corruption, so the guards' results are not checked.
#include "platform/reliableevent/ReliableEventService.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <utility>

#include "platform/reliableevent/ReliableEventInstall.h"

namespace NSTE_util {

namespace {

using Guard = ACE_Guard<ACE_Thread_Mutex>;

std::uint32_t ToEventId(std::int32_t nListed) {
    return static_cast<std::uint32_t>(nListed);
}

// Adds the item to the list unless it is null or already there.
template <typename T>
std::int32_t AddUnique(std::vector<T*>& list, T* item) {
    if (item == nullptr) return ReliableEventService::kNullArgument;
    if (std::find(list.begin(), list.end(), item) != list.end()) {
        return ReliableEventService::kAlreadyRegistered;
    }
    list.push_back(item);
    return 0;
}

template <typename T>
std::int32_t RemoveFrom(std::vector<T*>& list, T* item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end()) return ReliableEventService::kNotRegistered;
    list.erase(it);
    return 0;
}

// Removes an item from a list kept per event id, dropping emptied lists.
template <typename T>
std::int32_t RemoveFromId(std::map<std::uint32_t, std::vector<T*>>& lists,
                          std::uint32_t nEventId, T* item) {
    auto it = lists.find(nEventId);
    if (it == lists.end()) return ReliableEventService::kNotRegistered;
    std::int32_t nResult = RemoveFrom(it->second, item);
    if (it->second.empty()) lists.erase(it);
    return nResult;
}

}  // namespace

ReliableEventService::ReliableEventService() = default;

ReliableEventService::~ReliableEventService() = default;

// Takes m_lock.
std::int32_t ReliableEventService::Publish(std::uint32_t nEventId,
                                           const ReliableEventParam& param) {
    m_nPublished.fetch_add(1, std::memory_order_relaxed);
    // The event platform fills in the event id; the sender stays the caller's.
    ReliableEventParam copy(param);
    static_cast<TEEventParam&>(copy) = TEEventParam(nEventId, param.Sender());

    Receivers receivers;
    {
        Guard guard(m_lock);
        if (IsPausedLocked(nEventId) || m_heldPerId.count(nEventId) != 0 ||
            m_inDelivery.count(nEventId) != 0) {
            m_held.push_back(HeldEvent{nEventId, copy});
            ++m_heldPerId[nEventId];
            return 0;
        }
        receivers = ReceiversLocked(nEventId);
    }
    return Deliver(nEventId, copy, receivers);
}

// Takes m_lock.
std::int32_t ReliableEventService::Subscribe(std::uint32_t nEventId,
                                             ReliableEventHandler* pHandler) {
    if (pHandler == nullptr) return kNullArgument;
    Guard guard(m_lock);
    return AddUnique(m_handlers[nEventId], pHandler);
}

// Takes m_lock.
std::int32_t ReliableEventService::Unsubscribe(std::uint32_t nEventId,
                                               ReliableEventHandler* pHandler) {
    Guard guard(m_lock);
    return RemoveFromId(m_handlers, nEventId, pHandler);
}

// Takes m_lock.
std::int32_t ReliableEventService::AddProcesser(ReliableEventProcesser* pProcesser) {
    Guard guard(m_lock);
    return AddUnique(m_processers, pProcesser);
}

// Takes m_lock.
std::int32_t ReliableEventService::RemoveProcesser(ReliableEventProcesser* pProcesser) {
    Guard guard(m_lock);
    return RemoveFrom(m_processers, pProcesser);
}

// Takes m_lock.
std::int32_t ReliableEventService::AddStateReg(std::uint32_t nEventId,
                                               TEEventStateReg* pStateReg) {
    if (pStateReg == nullptr) return kNullArgument;
    Guard guard(m_lock);
    return AddUnique(m_stateRegs[nEventId], pStateReg);
}

// Takes m_lock.
std::int32_t ReliableEventService::RemoveStateReg(std::uint32_t nEventId,
                                                  TEEventStateReg* pStateReg) {
    Guard guard(m_lock);
    return RemoveFromId(m_stateRegs, nEventId, pStateReg);
}

// Takes m_lock to copy the regs; asks them without it.
bool ReliableEventService::QueryEventState(std::uint32_t nEventId, AsnType* pState,
                                           std::int32_t& nResult) {
    std::vector<TEEventStateReg*> regs;
    {
        Guard guard(m_lock);
        auto it = m_stateRegs.find(nEventId);
        if (it != m_stateRegs.end()) regs = it->second;
    }
    // The reg interface takes a signed id; event ids travel unsigned.
    const std::int32_t nAskedId = static_cast<std::int32_t>(nEventId);
    for (TEEventStateReg* reg : regs) {
        if (reg->GetEventState(nAskedId, pState, nResult)) return true;
    }
    return false;
}

// Takes m_lock.
std::int32_t ReliableEventService::PauseEvents(const std::vector<std::int32_t>& vecEventId) {
    Guard guard(m_lock);
    for (std::int32_t nId : vecEventId) m_pausedIds.insert(ToEventId(nId));
    return 0;
}

// Takes m_lock, then drains.
std::int32_t ReliableEventService::ResumeEvents(const std::vector<std::int32_t>& vecEventId) {
    {
        Guard guard(m_lock);
        for (std::int32_t nId : vecEventId) m_pausedIds.erase(ToEventId(nId));
    }
    DeliverHeld();
    return 0;
}

// Takes m_lock.
std::int32_t ReliableEventService::PauseAll() {
    Guard guard(m_lock);
    m_bPauseAll = true;
    return 0;
}

// Takes m_lock, then drains.
std::int32_t ReliableEventService::ResumeAll() {
    {
        Guard guard(m_lock);
        m_bPauseAll = false;
        m_pausedIds.clear();
    }
    DeliverHeld();
    return 0;
}

// Takes m_lock.
bool ReliableEventService::IsPaused(std::uint32_t nEventId) const {
    Guard guard(m_lock);
    return IsPausedLocked(nEventId);
}

// Takes m_lock.
std::uint32_t ReliableEventService::HeldCount() const {
    Guard guard(m_lock);
    return static_cast<std::uint32_t>(m_held.size());
}

// Takes m_lock.
std::uint32_t ReliableEventService::HeldCount(std::uint32_t nEventId) const {
    Guard guard(m_lock);
    auto it = m_heldPerId.find(nEventId);
    return it == m_heldPerId.end() ? 0u : it->second;
}

std::uint64_t ReliableEventService::PublishedCount() const {
    return m_nPublished.load(std::memory_order_relaxed);
}

std::uint64_t ReliableEventService::DeliveredCount() const {
    return m_nDelivered.load(std::memory_order_relaxed);
}

std::uint64_t ReliableEventService::FailedCount() const {
    return m_nFailed.load(std::memory_order_relaxed);
}

// Takes m_lock.
std::uint32_t ReliableEventService::HandlerCount(std::uint32_t nEventId) const {
    Guard guard(m_lock);
    auto it = m_handlers.find(nEventId);
    return it == m_handlers.end() ? 0u : static_cast<std::uint32_t>(it->second.size());
}

const char* ReliableEventService::ServiceName() const {
    return "dbbackup in-process reliable-event service";
}

// Takes m_lock.
void ReliableEventService::PauseEventByDbBackup(std::vector<std::int32_t> vecEventId) {
    Guard guard(m_lock);
    if (vecEventId.empty()) {
        m_bBackupPauseAll = true;
    } else {
        for (std::int32_t nId : vecEventId) m_backupPausedIds.insert(ToEventId(nId));
    }
    m_backupCalls.push_back(BackupPauseCall{BackupPauseCall::Pause, std::move(vecEventId)});
}

// Takes m_lock, then drains.
void ReliableEventService::ResumeEventByDbBackup() {
    {
        Guard guard(m_lock);
        m_backupCalls.push_back(BackupPauseCall{BackupPauseCall::Resume, {}});
        m_bBackupPauseAll = false;
        m_backupPausedIds.clear();
    }
    DeliverHeld();
}

// Takes m_lock around each take from the queue; delivers without it.
std::uint32_t ReliableEventService::DeliverHeld() {
    std::uint32_t nDelivered = 0;
    HeldEvent event;
    Receivers receivers;
    Guard guard(m_lock);
    while (TakeDeliverableLocked(event, receivers)) {
        guard.release();
        try {
            if (Deliver(event.nEventId, event.param, receivers) == 0) ++nDelivered;
        } catch (...) {
            // A throwing callback must not leave its id blocked forever.
            guard.acquire();
            m_inDelivery.erase(event.nEventId);
            throw;
        }
        guard.acquire();
        m_inDelivery.erase(event.nEventId);
    }
    return nDelivered;
}

// Takes m_lock.
std::vector<BackupPauseCall> ReliableEventService::BackupCalls() const {
    Guard guard(m_lock);
    return m_backupCalls;
}

// Takes m_lock.
void ReliableEventService::ClearBackupCalls() {
    Guard guard(m_lock);
    m_backupCalls.clear();
}

bool ReliableEventService::IsPausedLocked(std::uint32_t nEventId) const {
    return m_bPauseAll || m_bBackupPauseAll || m_pausedIds.count(nEventId) != 0 ||
           m_backupPausedIds.count(nEventId) != 0;
}

ReliableEventService::Receivers ReliableEventService::ReceiversLocked(
    std::uint32_t nEventId) const {
    Receivers receivers;
    receivers.processers = m_processers;
    auto it = m_handlers.find(nEventId);
    if (it != m_handlers.end()) receivers.handlers = it->second;
    return receivers;
}

bool ReliableEventService::TakeDeliverableLocked(HeldEvent& event, Receivers& receivers) {
    if (m_bPauseAll || m_bBackupPauseAll) return false;
    // The first match is the oldest held event of its id: every event of a
    // skipped id is skipped.
    auto it = std::find_if(m_held.begin(), m_held.end(), [this](const HeldEvent& held) {
        return !IsPausedLocked(held.nEventId) && m_inDelivery.count(held.nEventId) == 0;
    });
    if (it == m_held.end()) return false;
    event = *it;
    m_held.erase(it);
    auto count = m_heldPerId.find(event.nEventId);
    if (--count->second == 0) m_heldPerId.erase(count);
    m_inDelivery.insert(event.nEventId);
    receivers = ReceiversLocked(event.nEventId);
    return true;
}

std::int32_t ReliableEventService::Deliver(std::uint32_t nEventId, ReliableEventParam& param,
                                           const Receivers& receivers) {
    for (ReliableEventProcesser* processer : receivers.processers) {
        std::int32_t nResult = processer->ProcessEvent(nEventId, param);
        if (nResult != 0) {
            m_nFailed.fetch_add(1, std::memory_order_relaxed);
            return nResult;
        }
    }
    for (ReliableEventHandler* handler : receivers.handlers) {
        // ReceiveEvent is private in ReliableEventHandler; the platform
        // interface is public.
        TEEventHandler& receiver = *handler;
        receiver.ReceiveEvent(nEventId, param.Sender(), &param);
    }
    m_nDelivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

ReliableEventService& ProcessReliableEventService() {
    // Created once and never destroyed, like the platform's other singletons:
    // a poller may reach it through Instance() until the very end of the
    // process, and a function-local object would be destroyed at exit before
    // the pollers are quiesced whenever the first guard came before the first
    // call of this function. Installed before the pointer is published, so
    // Instance() answers it as soon as any caller got it.
    static ReliableEventService* const s_pService = [] {
        ReliableEventService* pService = new ReliableEventService;
        InstallReliableEventProxy(pService);
        return pService;
    }();
    return *s_pService;
}

}  // namespace NSTE_util
