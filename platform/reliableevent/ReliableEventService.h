#pragma once
// The reliable-event service of the host: a small in-process event service
// with real pause and resume. Events published for a paused id are held, in
// order, and delivered on resume; none is dropped. The service records every
// backup pause and resume call it receives, for tests and diagnostics.
//
// Built above libdbbackupframe (it derives from ReliableEventProxy); link it
// into the host program together with the module.
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "../../reliableevent/ReliableEvent.h"

namespace NSTE_util {

// One PauseEventByDbBackup or ResumeEventByDbBackup call as received.
struct BackupPauseCall {
    enum Kind { Pause, Resume } kind;
    std::vector<std::int32_t> ids;  // the list received by a pause call
};

inline bool operator==(const BackupPauseCall& a, const BackupPauseCall& b) {
    return a.kind == b.kind && a.ids == b.ids;
}
inline bool operator!=(const BackupPauseCall& a, const BackupPauseCall& b) { return !(a == b); }

// The in-process reliable-event service.
//
// Delivery. Publish runs the added processers and then hands the event to
// the handlers subscribed to its id, synchronously on the publishing thread.
// An event whose id is paused is copied into one FIFO hold queue instead and
// delivered when its id is no longer paused, by the thread that lifts the
// pause (or by DeliverHeld). Processers run at delivery time, so a held
// event meets the processers and handlers present when it is delivered.
// Handlers receive a copy of the published parameter whose platform event id
// is the published id (the sender is kept).
//
// Pauses. An id is paused while any of these holds it:
//  - the application: PauseEvents (per id), lifted by ResumeEvents, and
//    PauseAll; ResumeAll lifts both of these;
//  - the database backup: PauseEventByDbBackup, lifted by
//    ResumeEventByDbBackup only.
// Pause lists carry signed ids; an id is the list entry converted to
// std::uint32_t.
//
// Order. No event overtakes a held event of its id: while an id has events
// in the hold queue or a held event of it is being delivered, a newly
// published event of that id joins the queue behind them even when the id is
// no longer paused, and the held events of one id are delivered one after
// the other, by one thread at a time, in publish order. So each publishing
// thread's events of one id arrive in the order it published them. (Events
// that two threads publish at the same time for an unpaused id with nothing
// held may be delivered side by side.) One thread delivering held events
// delivers them in publish order across ids as well. Nothing is delivered
// twice and nothing held is lost.
//
// Handlers, processers and state regs are called without the service lock,
// so they may call the service (publish, pause, resume, subscribe) freely.
// The consequence: a pause or an unsubscribe takes effect for deliveries that
// have not started; a delivery already under way on another thread finishes.
// The caller keeps ownership of handlers, processers and state regs and must
// keep them alive until no delivery or query can still reach them.
//
// All operations are thread-safe and take the service lock m_lock briefly.
class ReliableEventService final : public ReliableEventProxy {
public:
    // Results of the registration operations (0 is success).
    static constexpr std::int32_t kNullArgument = 1;
    static constexpr std::int32_t kAlreadyRegistered = 2;
    static constexpr std::int32_t kNotRegistered = 3;

    ReliableEventService();
    ReliableEventService(const ReliableEventService&) = delete;
    ReliableEventService& operator=(const ReliableEventService&) = delete;
    // Not installed behind Instance() by itself: whoever installed it must
    // uninstall it first (ProcessReliableEventService does).
    ~ReliableEventService() override;

    // Delivers now or holds (see above). Returns 0 when the event was
    // delivered or held, or the non-zero result of the processer that
    // dropped it. Handler results do not change the result.
    std::int32_t Publish(std::uint32_t nEventId, const ReliableEventParam& param) override;
    // Null handler: kNullArgument; already subscribed to the id:
    // kAlreadyRegistered. Handlers of one id are called in subscription order.
    std::int32_t Subscribe(std::uint32_t nEventId, ReliableEventHandler* pHandler) override;
    // kNotRegistered when the handler is not subscribed to the id.
    std::int32_t Unsubscribe(std::uint32_t nEventId, ReliableEventHandler* pHandler) override;
    // Processers see every event before delivery, in the order added; the
    // first non-zero result drops the event and counts it as failed.
    std::int32_t AddProcesser(ReliableEventProcesser* pProcesser) override;
    std::int32_t RemoveProcesser(ReliableEventProcesser* pProcesser) override;
    std::int32_t AddStateReg(std::uint32_t nEventId, TEEventStateReg* pStateReg) override;
    std::int32_t RemoveStateReg(std::uint32_t nEventId, TEEventStateReg* pStateReg) override;
    // Asks the state regs of the id in registration order until one answers
    // true; returns whether one did. nResult is written only by the regs.
    bool QueryEventState(std::uint32_t nEventId, AsnType* pState, std::int32_t& nResult) override;
    // Application pauses by id; an empty list pauses nothing (see PauseAll).
    // Return 0.
    std::int32_t PauseEvents(const std::vector<std::int32_t>& vecEventId) override;
    // Lifts application pauses of the listed ids and delivers what may go.
    std::int32_t ResumeEvents(const std::vector<std::int32_t>& vecEventId) override;
    std::int32_t PauseAll() override;
    // Lifts every application pause (not the backup pause) and delivers what
    // may go.
    std::int32_t ResumeAll() override;
    bool IsPaused(std::uint32_t nEventId) const override;
    // Events waiting in the hold queue (all, or of one id).
    std::uint32_t HeldCount() const override;
    std::uint32_t HeldCount(std::uint32_t nEventId) const override;
    // Publish calls; events handed to their handlers (once per event, also
    // when the id has no handler); events dropped by a processer.
    std::uint64_t PublishedCount() const override;
    std::uint64_t DeliveredCount() const override;
    std::uint64_t FailedCount() const override;
    std::uint32_t HandlerCount(std::uint32_t nEventId) const override;
    const char* ServiceName() const override;

    // Records the call, then pauses the listed ids for the backup (every id
    // for an empty list). Backup pauses accumulate until
    // ResumeEventByDbBackup, so repeating a pause changes nothing and a later
    // list never releases an id an earlier one paused.
    void PauseEventByDbBackup(std::vector<std::int32_t> vecEventId) override;
    // Records the call, lifts the backup pause and delivers what may go.
    void ResumeEventByDbBackup() override;

    // Delivers held events that are not paused until none is left that this
    // thread may deliver; returns how many it handed to their handlers.
    std::uint32_t DeliverHeld() override;

    // The backup pause and resume calls received so far, oldest first.
    std::vector<BackupPauseCall> BackupCalls() const;
    void ClearBackupCalls();

private:
    struct HeldEvent {
        std::uint32_t nEventId;
        ReliableEventParam param;
    };
    // What one delivery calls, taken under m_lock and used without it.
    struct Receivers {
        std::vector<ReliableEventProcesser*> processers;
        std::vector<ReliableEventHandler*> handlers;
    };

    // Callers hold m_lock.
    bool IsPausedLocked(std::uint32_t nEventId) const;
    Receivers ReceiversLocked(std::uint32_t nEventId) const;
    // Takes the oldest held event that may be delivered now and whose id has
    // no held event in delivery, marks its id in delivery; false if none.
    bool TakeDeliverableLocked(HeldEvent& event, Receivers& receivers);

    // Called without m_lock. Returns 0 when delivered, else the processer's
    // result.
    std::int32_t Deliver(std::uint32_t nEventId, ReliableEventParam& param,
                         const Receivers& receivers);

    mutable ACE_Thread_Mutex m_lock;
    std::map<std::uint32_t, std::vector<ReliableEventHandler*>> m_handlers;  // guarded by m_lock
    std::vector<ReliableEventProcesser*> m_processers;                        // guarded by m_lock
    std::map<std::uint32_t, std::vector<TEEventStateReg*>> m_stateRegs;      // guarded by m_lock
    bool m_bPauseAll = false;                                                 // guarded by m_lock
    std::set<std::uint32_t> m_pausedIds;                                      // guarded by m_lock
    bool m_bBackupPauseAll = false;                                           // guarded by m_lock
    std::set<std::uint32_t> m_backupPausedIds;                                // guarded by m_lock
    std::deque<HeldEvent> m_held;                                             // guarded by m_lock
    std::map<std::uint32_t, std::uint32_t> m_heldPerId;  // guarded by m_lock; no zero entries
    std::set<std::uint32_t> m_inDelivery;  // guarded by m_lock; ids with a held event being delivered
    std::vector<BackupPauseCall> m_backupCalls;  // guarded by m_lock

    std::atomic<std::uint64_t> m_nPublished{0};
    std::atomic<std::uint64_t> m_nDelivered{0};
    std::atomic<std::uint64_t> m_nFailed{0};
};

// The process's service object, created and installed behind
// ReliableEventProxy::Instance() on first call and never destroyed, so that
// no thread that reaches it through Instance() (a poller at process exit
// among them) can find it gone, whatever the order of first calls.
// Thread-safe.
ReliableEventService& ProcessReliableEventService();

}  // namespace NSTE_util
