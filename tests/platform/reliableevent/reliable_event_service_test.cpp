// The in-process reliable-event service: delivery, holding while paused,
// release on resume, the backup pause record, processers, state regs and
// ordering under concurrent publish and resume.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/reliableevent/ReliableEventService.h"
#include "support/Eventually.h"

namespace NSTE_util {
// Readable failure output for the call record.
void PrintTo(const BackupPauseCall& call, std::ostream* os) {
    *os << (call.kind == BackupPauseCall::Pause ? "Pause{" : "Resume{");
    // The separator goes before each id but the first, so a list of 5, -1, 5 prints as "Pause{5,
    // -1, 5}" and an empty one as "Pause{}".
    for (std::size_t i = 0; i < call.ids.size(); ++i) *os << (i ? ", " : "") << call.ids[i];
    *os << "}";
}
}  // namespace NSTE_util

namespace {

using NSTE_util::BackupPauseCall;
using NSTE_util::ReliableEventHandler;
using NSTE_util::ReliableEventParam;
using NSTE_util::ReliableEventProcesser;
using NSTE_util::ReliableEventProxy;
using NSTE_util::ReliableEventService;
using NSTE_util::TEEventStateReg;

// What one handler call received.
struct Delivery {
    std::uint32_t nEventId;
    // Kept apart from the id passed to the handler, so that a parameter carrying a different id
    // from the call is noticed.
    std::uint32_t nParamEventId;  // EventId() of the delivered parameter
    std::uint32_t nFirst;
    std::uint32_t nSecond;

    // Needed for comparing whole vectors of deliveries, which is how the tests check content and
    // order in one step.
    bool operator==(const Delivery& o) const {
        return nEventId == o.nEventId && nParamEventId == o.nParamEventId && nFirst == o.nFirst &&
               nSecond == o.nSecond;
    }
};

std::ostream& operator<<(std::ostream& os, const Delivery& d) {
    return os << "{id " << d.nEventId << ", param id " << d.nParamEventId << ", " << d.nFirst
              << ", " << d.nSecond << "}";
}

// Uses the same id for both id fields: a delivered parameter must name the event it was published
// under, although Param() below is not given an id.
Delivery Expected(std::uint32_t nEventId, std::uint32_t nFirst, std::uint32_t nSecond = 0) {
    return Delivery{nEventId, nEventId, nFirst, nSecond};
}

// Records deliveries in the order they arrive; may be called from any thread.
// An optional hook runs inside the call, after recording.
class RecordingHandler : public ReliableEventHandler {
public:
    // Set it before events can arrive, since it is read without the lock.
    std::function<void(const Delivery&)> hook;

    std::int32_t OnReliableEvent(std::uint32_t nEventId, const ReliableEventParam* p) override {
        // A null parameter is recorded as zeros rather than dereferenced, so it shows up as a
        // mismatch in the comparison and not as a crash.
        const Delivery d{nEventId, p ? p->EventId() : 0u, p ? p->m_nFirst : 0u,
                         p ? p->m_nSecond : 0u};
        {
            // The inner scope drops the lock before the hook runs. A hook may publish and so
            // re-enter this method on the same thread, which would deadlock on a mutex still held.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_deliveries.push_back(d);
        }
        if (hook) hook(d);
        return 0;
    }

    std::vector<Delivery> Deliveries() const {
        // Returns a copy made under the lock, so the caller can inspect it while other threads go
        // on delivering.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Delivery> m_deliveries;  // guarded by m_mutex
};

// Sets the two values the tests compare and leaves the other two at 0. The event id is not given
// here but passed to Publish.
ReliableEventParam Param(std::uint32_t nFirst, std::uint32_t nSecond = 0) {
    return ReliableEventParam(nFirst, nSecond, 0, 0);
}

// One way of pausing ids 1 and 2 and of lifting that pause again.
struct PauseKind {
    const char* name;
    std::function<void(ReliableEventService&)> pause;
    // Must belong to the same side as the pause: a backup resume does not lift an application
    // pause, nor the other way round.
    std::function<void(ReliableEventService&)> resume;
};

const std::vector<PauseKind>& PauseKinds() {
    // Each row covers ids 1 and 2, so one test body fits all four. The backup list is given as 2,
    // 1 to show that its order does not matter.
    static const std::vector<PauseKind> kinds = {
        {"PauseAll", [](ReliableEventService& s) { s.PauseAll(); },
         [](ReliableEventService& s) { s.ResumeAll(); }},
        {"PauseEvents", [](ReliableEventService& s) { s.PauseEvents({1, 2}); },
         [](ReliableEventService& s) { s.ResumeEvents({1, 2}); }},
        {"backup, all ids", [](ReliableEventService& s) { s.PauseEventByDbBackup({}); },
         [](ReliableEventService& s) { s.ResumeEventByDbBackup(); }},
        {"backup, id list", [](ReliableEventService& s) { s.PauseEventByDbBackup({2, 1}); },
         [](ReliableEventService& s) { s.ResumeEventByDbBackup(); }},
    };
    return kinds;
}

TEST(ReliableEventService, DeliversAtOnceWhenNothingIsPaused) {
    ReliableEventService service;
    RecordingHandler first;
    RecordingHandler second;
    ASSERT_EQ(0, service.Subscribe(1, &first));
    ASSERT_EQ(0, service.Subscribe(1, &second));
    EXPECT_EQ(2u, service.HandlerCount(1));

    EXPECT_EQ(0, service.Publish(1, Param(10, 11)));
    // Having no handler is not an error: the call returns 0, the event counts as published, and
    // the failure count stays at 0.
    EXPECT_EQ(0, service.Publish(2, Param(20)));  // no handler for id 2

    const std::vector<Delivery> expected = {Expected(1, 10, 11)};
    EXPECT_EQ(expected, first.Deliveries());
    EXPECT_EQ(expected, second.Deliveries());
    EXPECT_EQ(2u, service.PublishedCount());
    EXPECT_EQ(2u, service.DeliveredCount());
    EXPECT_EQ(0u, service.FailedCount());
    EXPECT_EQ(0u, service.HeldCount());
}

TEST(ReliableEventService, HoldsWhilePausedAndDeliversInPublishOrderOnResume) {
    for (const PauseKind& kind : PauseKinds()) {
        // Adds the kind's name to each failure message, as the same checks run once per row.
        SCOPED_TRACE(kind.name);
        ReliableEventService service;
        RecordingHandler handler;
        service.Subscribe(1, &handler);
        service.Subscribe(2, &handler);

        kind.pause(service);
        EXPECT_TRUE(service.IsPaused(1));
        EXPECT_TRUE(service.IsPaused(2));
        // Publishing while paused also returns 0, so the return value does not tell a publisher
        // whether its event was delivered or held.
        EXPECT_EQ(0, service.Publish(1, Param(1)));
        EXPECT_EQ(0, service.Publish(2, Param(2)));
        EXPECT_EQ(0, service.Publish(1, Param(3)));
        EXPECT_TRUE(handler.Deliveries().empty());
        EXPECT_EQ(3u, service.HeldCount());
        EXPECT_EQ(2u, service.HeldCount(1));
        EXPECT_EQ(1u, service.HeldCount(2));
        EXPECT_EQ(0u, service.DeliveredCount());

        kind.resume(service);
        EXPECT_FALSE(service.IsPaused(1));
        EXPECT_FALSE(service.IsPaused(2));
        // Release follows the publish order across ids, giving values 1, 2, 3. Releasing id by id
        // would give 1, 3, 2.
        const std::vector<Delivery> expected = {Expected(1, 1), Expected(2, 2), Expected(1, 3)};
        EXPECT_EQ(expected, handler.Deliveries());
        EXPECT_EQ(0u, service.HeldCount());
        EXPECT_EQ(0u, service.HeldCount(1));
        EXPECT_EQ(3u, service.PublishedCount());
        EXPECT_EQ(3u, service.DeliveredCount());

        // Nothing is delivered twice by a further resume.
        kind.resume(service);
        EXPECT_EQ(expected, handler.Deliveries());
    }
}

TEST(ReliableEventService, BackupPauseByListHoldsOnlyTheListedIds) {
    ReliableEventService service;
    RecordingHandler handler;
    for (std::uint32_t id = 1; id <= 4; ++id) service.Subscribe(id, &handler);

    service.PauseEventByDbBackup({3, 1});
    for (std::uint32_t id = 1; id <= 4; ++id) {
        // Only ids 1 and 3 are on the list; 2 and 4 must go straight through while the others
        // wait.
        EXPECT_EQ(id == 1 || id == 3, service.IsPaused(id)) << id;
        service.Publish(id, Param(id * 10));
    }
    EXPECT_EQ((std::vector<Delivery>{Expected(2, 20), Expected(4, 40)}), handler.Deliveries());
    EXPECT_EQ(2u, service.HeldCount());

    service.ResumeEventByDbBackup();
    // The held events come after the two already delivered, and in publish order 1 then 3, not in
    // the list's order 3 then 1.
    EXPECT_EQ((std::vector<Delivery>{Expected(2, 20), Expected(4, 40), Expected(1, 10),
                                     Expected(3, 30)}),
              handler.Deliveries());
}

TEST(ReliableEventService, EmptyBackupListHoldsEveryId) {
    // Includes both ends of the unsigned range, 0 and 0xFFFFFFFF, so that no id escapes a pause
    // with an empty list, which means all ids and not none.
    const std::uint32_t ids[] = {0u, 1u, 77u, 0xFFFFFFFFu};
    ReliableEventService service;
    RecordingHandler handler;
    for (std::uint32_t id : ids) service.Subscribe(id, &handler);

    service.PauseEventByDbBackup({});
    for (std::uint32_t id : ids) {
        EXPECT_TRUE(service.IsPaused(id)) << id;
        service.Publish(id, Param(id));
    }
    EXPECT_TRUE(handler.Deliveries().empty());

    service.ResumeEventByDbBackup();
    std::vector<Delivery> expected;
    for (std::uint32_t id : ids) expected.push_back(Expected(id, id));
    EXPECT_EQ(expected, handler.Deliveries());
}

// The backup and the application pause independently: lifting one leaves the
// other in force.
TEST(ReliableEventService, BackupAndApplicationPausesAreLiftedSeparately) {
    struct Case {
        const char* name;
        std::function<void(ReliableEventService&)> otherPause;
        // Simply the first of the two steps to run. In the last two rows it holds the
        // application's resume, and the backup's resume is in the field after it.
        std::function<void(ReliableEventService&)> liftBackup;  // then the other
        std::function<void(ReliableEventService&)> liftOther;
    };
    const auto backupResume = [](ReliableEventService& s) { s.ResumeEventByDbBackup(); };
    const Case cases[] = {
        {"PauseEvents", [](ReliableEventService& s) { s.PauseEvents({1}); }, backupResume,
         [](ReliableEventService& s) { s.ResumeEvents({1}); }},
        {"PauseAll", [](ReliableEventService& s) { s.PauseAll(); }, backupResume,
         [](ReliableEventService& s) { s.ResumeAll(); }},
        // The other way round: the application resumes first.
        {"ResumeAll first", [](ReliableEventService& s) { s.PauseAll(); },
         [](ReliableEventService& s) { s.ResumeAll(); }, backupResume},
        {"ResumeEvents first", [](ReliableEventService& s) { s.PauseEvents({1}); },
         [](ReliableEventService& s) { s.ResumeEvents({1}); }, backupResume},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableEventService service;
        RecordingHandler handler;
        service.Subscribe(1, &handler);
        service.PauseEventByDbBackup({1});
        c.otherPause(service);
        service.Publish(1, Param(5));

        c.liftBackup(service);
        EXPECT_TRUE(service.IsPaused(1));
        // One pause is still in force after the first step, so the event must stay held. Delivery
        // here would mean the two sides share one flag.
        EXPECT_EQ(1u, service.HeldCount(1));
        EXPECT_TRUE(handler.Deliveries().empty());

        c.liftOther(service);
        EXPECT_FALSE(service.IsPaused(1));
        EXPECT_EQ(std::vector<Delivery>{Expected(1, 5)}, handler.Deliveries());
    }
}

TEST(ReliableEventService, RepeatedBackupPauseIsLiftedByOneResume) {
    ReliableEventService service;
    RecordingHandler handler;
    service.Subscribe(1, &handler);
    service.Subscribe(2, &handler);

    service.PauseEventByDbBackup({1});
    service.Publish(1, Param(1));
    // Pausing the same id again does not nest. A counter would need two resumes, but the single
    // one below has to be enough.
    service.PauseEventByDbBackup({1});
    service.Publish(1, Param(2));
    // A later, different list adds to the backup pause.
    service.PauseEventByDbBackup({2});
    service.Publish(2, Param(3));
    EXPECT_TRUE(service.IsPaused(1));
    EXPECT_EQ(3u, service.HeldCount());

    // Lifts the sum of the three calls, so both ids become free although they were paused by
    // different lists.
    service.ResumeEventByDbBackup();
    EXPECT_FALSE(service.IsPaused(1));
    EXPECT_FALSE(service.IsPaused(2));
    EXPECT_EQ((std::vector<Delivery>{Expected(1, 1), Expected(1, 2), Expected(2, 3)}),
              handler.Deliveries());
}

TEST(ReliableEventService, ApplicationResumeOfSomeIdsReleasesOnlyThose) {
    ReliableEventService service;
    RecordingHandler handler;
    for (std::uint32_t id = 1; id <= 3; ++id) service.Subscribe(id, &handler);
    service.PauseEvents({1, 2, 3});
    service.Publish(1, Param(1));
    service.Publish(2, Param(2));
    service.Publish(3, Param(3));
    service.Publish(2, Param(4));

    // Releases values 2 and 4, the two events of id 2, and leaves two of the four held. Event 4
    // may pass 1 and 3 because those belong to ids that are still paused.
    service.ResumeEvents({2});
    EXPECT_EQ((std::vector<Delivery>{Expected(2, 2), Expected(2, 4)}), handler.Deliveries());
    EXPECT_EQ(2u, service.HeldCount());
    EXPECT_TRUE(service.IsPaused(1));
    EXPECT_FALSE(service.IsPaused(2));

    service.ResumeEvents({3, 1});
    // Values 1 and 3 follow in publish order, although the resume listed id 3 first.
    EXPECT_EQ((std::vector<Delivery>{Expected(2, 2), Expected(2, 4), Expected(1, 1),
                                     Expected(3, 3)}),
              handler.Deliveries());
}

TEST(ReliableEventService, RecordsEveryBackupCallWithTheListReceived) {
    ReliableEventService service;
    EXPECT_TRUE(service.BackupCalls().empty());

    // The record must keep the list exactly as passed, with its duplicate and its negative value,
    // before any conversion to event ids.
    service.PauseEventByDbBackup({5, -1, 5});
    service.PauseEventByDbBackup({});
    service.ResumeEventByDbBackup();
    service.ResumeEventByDbBackup();
    // An empty list occurs with both kinds: on Pause it stands for all ids, on Resume there is no
    // list to record. The kind tells them apart.
    const std::vector<BackupPauseCall> expected = {
        {BackupPauseCall::Pause, {5, -1, 5}},
        {BackupPauseCall::Pause, {}},
        {BackupPauseCall::Resume, {}},
        {BackupPauseCall::Resume, {}},
    };
    EXPECT_EQ(expected, service.BackupCalls());

    service.ClearBackupCalls();
    EXPECT_TRUE(service.BackupCalls().empty());
    service.PauseEventByDbBackup({9});
    // Clearing empties the record but does not stop recording; the next call becomes the first
    // entry.
    EXPECT_EQ((std::vector<BackupPauseCall>{{BackupPauseCall::Pause, {9}}}), service.BackupCalls());
}

TEST(ReliableEventService, ListedNegativeIdsPauseTheirUnsignedEventIds) {
    ReliableEventService service;
    service.PauseEventByDbBackup({-1});
    // The lists hold signed numbers and event ids are unsigned, so a conversion modulo 2^32
    // applies: -1 becomes 0xFFFFFFFF and -2 becomes 0xFFFFFFFE. Both ways of pausing by list have
    // to convert alike.
    EXPECT_TRUE(service.IsPaused(0xFFFFFFFFu));
    EXPECT_FALSE(service.IsPaused(1));
    service.PauseEvents({-2});
    EXPECT_TRUE(service.IsPaused(0xFFFFFFFEu));
}

TEST(ReliableEventService, InstanceAnswersTheProcessServiceOnceCreated) {
    // Holds only while nothing in the process has asked for the process service. The tests above
    // use local services, and any test that calls ProcessReliableEventService() has to run after
    // this one.
    EXPECT_EQ(nullptr, ReliableEventProxy::Instance());

    ReliableEventService& service = NSTE_util::ProcessReliableEventService();
    ASSERT_EQ(&service, ReliableEventProxy::Instance());
    EXPECT_EQ(&service, &NSTE_util::ProcessReliableEventService());

    // The module reaches the service through the base interface.
    ReliableEventProxy::Instance()->PauseEventByDbBackup({4});
    EXPECT_TRUE(service.IsPaused(4));
    ReliableEventProxy::Instance()->ResumeEventByDbBackup();
    // One pause and one resume. This service outlives the test, so the count also depends on no
    // earlier backup call having reached it.
    EXPECT_EQ(2u, service.BackupCalls().size());
    EXPECT_FALSE(service.IsPaused(4));
}

TEST(ReliableEventService, ProcessServiceIsCreatedOnceAcrossThreads) {
    std::vector<ReliableEventService*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own slot and the vector is not resized meanwhile, so no lock
        // is needed. The index is captured by value because the loop goes on changing it.
        threads.emplace_back([&seen, i] { seen[i] = &NSTE_util::ProcessReliableEventService(); });
    }
    for (std::thread& t : threads) t.join();
    for (ReliableEventService* p : seen) EXPECT_EQ(seen[0], p);
    EXPECT_EQ(seen[0], ReliableEventProxy::Instance());
}

// A held event of an id is delivered before any event of that id published
// later, also when the later one is published from inside the delivery.
TEST(ReliableEventService, LaterEventDoesNotOvertakeHeldEventsOfItsId) {
    ReliableEventService service;
    RecordingHandler handler;
    service.Subscribe(1, &handler);
    // Publishes 99 while value 1 is being delivered and value 2 is still held. The test on the
    // value keeps the hook from publishing again for its own event.
    handler.hook = [&service](const Delivery& d) {
        if (d.nFirst == 1) service.Publish(1, Param(99));
    };
    service.PauseAll();
    service.Publish(1, Param(1));
    service.Publish(1, Param(2));

    service.ResumeAll();
    // Value 99 has to queue behind 2. Delivering it at once from inside the hook would give 1, 99,
    // 2.
    EXPECT_EQ((std::vector<Delivery>{Expected(1, 1), Expected(1, 2), Expected(1, 99)}),
              handler.Deliveries());
    // The event added during the release is delivered too before ResumeAll returns; nothing is
    // left waiting for another resume.
    EXPECT_EQ(0u, service.HeldCount());
}

// While the last held event of an id is being delivered on the resuming
// thread, an event of that id published on another thread waits behind it
// instead of being delivered alongside.
TEST(ReliableEventService, EventPublishedDuringDeliveryOfLastHeldOneWaitsForIt) {
    ReliableEventService service;
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are also read and written under the mutex. This one lets the test go on once
    // delivery has begun, the next one lets the handler finish.
    bool bHeldInDelivery = false;
    bool bPublishReturned = false;
    std::vector<std::string> log;  // guarded by mutex

    class BlockingHandler : public ReliableEventHandler {
    public:
        std::function<void(std::uint32_t)> onEvent;
        std::int32_t OnReliableEvent(std::uint32_t, const ReliableEventParam* p) override {
            onEvent(p->m_nFirst);
            return 0;
        }
    } handler;
    // Logs a start and an end for each event, so overlapping deliveries would show as interleaved
    // entries.
    handler.onEvent = [&](std::uint32_t nFirst) {
        std::unique_lock<std::mutex> lock(mutex);
        log.push_back("start " + std::to_string(nFirst));
        if (nFirst == 1) {
            bHeldInDelivery = true;
            changed.notify_all();
            // Holds the delivery of event 1 open until the other thread's Publish has returned.
            // The wait gives up the mutex, so the test can see the flag and an overlapping
            // delivery could still write to the log.
            changed.wait(lock, [&] { return bPublishReturned; });
        }
        log.push_back("end " + std::to_string(nFirst));
    };
    service.Subscribe(1, &handler);
    service.PauseAll();
    service.Publish(1, Param(1));

    // Needs its own thread, because ResumeAll runs the handler and stays inside it until the test
    // sets bPublishReturned.
    std::thread resumer([&] { service.ResumeAll(); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return bHeldInDelivery; });
    }
    // Must queue the event and return without waiting for the handler. The handler waits for this
    // very call, so a blocking Publish would hang the test. Delivering here instead would put
    // "start 2" before "end 1".
    EXPECT_EQ(0, service.Publish(1, Param(2)));
    {
        std::lock_guard<std::mutex> lock(mutex);
        bPublishReturned = true;
        changed.notify_all();
    }
    // After the join the log can be read without the lock, and event 2 is expected to have been
    // delivered as well.
    resumer.join();

    EXPECT_EQ((std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}), log);
    EXPECT_EQ(0u, service.HeldCount());
}

// Logs processer and handler calls in one sequence.
struct CallLog {
    // Has no lock, so the processers and handlers sharing a log must all run on one thread.
    std::vector<std::string> entries;
};

// Logs each event it is asked about and then decides on it by id alone. Passing 0 as the drop
// result makes it let everything through, which gives a processer that only observes.
class LoggingProcesser : public ReliableEventProcesser {
public:
    LoggingProcesser(CallLog& log, std::string name, std::uint32_t nDropId, std::int32_t nDropResult)
        : m_log(log), m_name(std::move(name)), m_nDropId(nDropId), m_nDropResult(nDropResult) {}

    std::int32_t ProcessEvent(std::uint32_t nEventId, const ReliableEventParam& param) override {
        m_log.entries.push_back(m_name + ":" + std::to_string(param.m_nFirst));
        return nEventId == m_nDropId ? m_nDropResult : 0;
    }

private:
    // A reference, so the log has to outlive the processer; the tests declare it first.
    CallLog& m_log;
    std::string m_name;
    std::uint32_t m_nDropId;
    std::int32_t m_nDropResult;
};

// Writes to the same log as the processers, which makes their relative order visible. It uses the
// parameter without a null check and so depends on getting one.
class LoggingHandler : public ReliableEventHandler {
public:
    explicit LoggingHandler(CallLog& log) : m_log(log) {}
    std::int32_t OnReliableEvent(std::uint32_t, const ReliableEventParam* p) override {
        m_log.entries.push_back("handler:" + std::to_string(p->m_nFirst));
        return 0;
    }

private:
    CallLog& m_log;
};

TEST(ReliableEventService, ProcessersRunBeforeDeliveryAndDropOnNonZero) {
    CallLog log;
    ReliableEventService service;
    LoggingHandler handler(log);
    // Names id 2 as well but answers 0 for it, which shows that only the value returned counts.
    // The next one answers 42.
    LoggingProcesser a(log, "a", 2, 0);
    LoggingProcesser b(log, "b", 2, 42);  // drops id 2
    service.Subscribe(1, &handler);
    service.Subscribe(2, &handler);
    ASSERT_EQ(0, service.AddProcesser(&a));
    ASSERT_EQ(0, service.AddProcesser(&b));

    EXPECT_EQ(0, service.Publish(1, Param(1)));
    // The result of the processer that refused the event comes back to the publisher unchanged.
    EXPECT_EQ(42, service.Publish(2, Param(2)));
    // Processers run in the order they were added. For event 2 the sequence ends at "b:2", with no
    // handler entry behind it.
    EXPECT_EQ((std::vector<std::string>{"a:1", "b:1", "handler:1", "a:2", "b:2"}), log.entries);
    EXPECT_EQ(2u, service.PublishedCount());
    EXPECT_EQ(1u, service.DeliveredCount());
    EXPECT_EQ(1u, service.FailedCount());

    // Held events meet the processers when they are delivered.
    log.entries.clear();
    service.PauseAll();
    service.Publish(2, Param(3));
    service.Publish(1, Param(4));
    // Publishing while paused must not consult the processers, so the log stays empty until the
    // resume.
    EXPECT_TRUE(log.entries.empty());
    service.ResumeAll();
    EXPECT_EQ((std::vector<std::string>{"a:3", "b:3", "a:4", "b:4", "handler:4"}), log.entries);
    // The counts carry on from above: 1 + 1 = 2 failed and 1 + 1 = 2 delivered. A held event that
    // is refused on release is dropped, not held again.
    EXPECT_EQ(2u, service.FailedCount());
    EXPECT_EQ(2u, service.DeliveredCount());
    EXPECT_EQ(0u, service.HeldCount());

    log.entries.clear();
    ASSERT_EQ(0, service.RemoveProcesser(&b));
    EXPECT_EQ(0, service.Publish(2, Param(5)));
    // With b gone, id 2 reaches the handler, so the earlier refusals left no lasting mark on the
    // id.
    EXPECT_EQ((std::vector<std::string>{"a:5", "handler:5"}), log.entries);
}

TEST(ReliableEventService, UnsubscribedHandlerReceivesNoMore) {
    ReliableEventService service;
    RecordingHandler kept;
    RecordingHandler dropped;
    service.Subscribe(1, &kept);
    service.Subscribe(1, &dropped);
    service.PauseAll();
    service.Publish(1, Param(1));
    // Done while event 1 is still held. The handlers are therefore chosen when an event is
    // delivered and not when it is published, and dropped must not see it.
    ASSERT_EQ(0, service.Unsubscribe(1, &dropped));
    EXPECT_EQ(1u, service.HandlerCount(1));
    service.ResumeAll();
    service.Publish(1, Param(2));
    EXPECT_EQ((std::vector<Delivery>{Expected(1, 1), Expected(1, 2)}), kept.Deliveries());
    EXPECT_TRUE(dropped.Deliveries().empty());
}

class AnsweringStateReg : public TEEventStateReg {
public:
    AnsweringStateReg(bool bAnswer, std::int32_t nValue) : m_bAnswer(bAnswer), m_nValue(nValue) {}
    // Public so the test can tell a reg that was asked and stayed silent from one that was never
    // reached.
    int asked = 0;
    bool GetEventState(std::int32_t, AsnType*, std::int32_t& nResult) override {
        ++asked;
        // Writes the result only when answering, so the caller's value survives a silent reg.
        if (m_bAnswer) nResult = m_nValue;
        return m_bAnswer;
    }

private:
    bool m_bAnswer;
    std::int32_t m_nValue;
};

TEST(ReliableEventService, QueryEventStateAsksRegsUntilOneAnswers) {
    ReliableEventService service;
    AnsweringStateReg silent(false, 0);
    AnsweringStateReg first(true, 42);
    AnsweringStateReg later(true, 99);
    // Registration order is the order of asking: silent passes, first answers with 42, and later
    // is not reached.
    service.AddStateReg(5, &silent);
    service.AddStateReg(5, &first);
    service.AddStateReg(5, &later);
    service.AddStateReg(6, &silent);

    // A value no reg gives, so any write to it can be detected.
    std::int32_t nResult = -3;
    EXPECT_TRUE(service.QueryEventState(5, nullptr, nResult));
    EXPECT_EQ(42, nResult);
    EXPECT_EQ(1, silent.asked);
    EXPECT_EQ(1, first.asked);
    EXPECT_EQ(0, later.asked);

    // No answer: false and the result untouched.
    nResult = -3;
    EXPECT_FALSE(service.QueryEventState(6, nullptr, nResult));
    // Id 7 has no regs at all, and that must look the same to the caller as id 6, whose only reg
    // stays silent.
    EXPECT_FALSE(service.QueryEventState(7, nullptr, nResult));
    EXPECT_EQ(-3, nResult);

    ASSERT_EQ(0, service.RemoveStateReg(5, &first));
    EXPECT_TRUE(service.QueryEventState(5, nullptr, nResult));
    // With first removed, the search runs on past silent to later, which answers 99.
    EXPECT_EQ(99, nResult);
}

TEST(ReliableEventService, RegistrationErrors) {
    ReliableEventService service;
    RecordingHandler handler;
    CallLog log;
    LoggingProcesser processer(log, "p", 0, 0);
    AnsweringStateReg reg(false, 0);
    struct Case {
        const char* name;
        std::function<std::int32_t()> call;
        std::int32_t nExpected;
    };
    // The rows share one service and run from top to bottom, so each depends on those before it:
    // "subscribe again" fails only because "subscribe" succeeded. Reordering or removing a row
    // changes what later ones should expect.
    const Case cases[] = {
        {"subscribe null", [&] { return service.Subscribe(1, nullptr); },
         ReliableEventService::kNullArgument},
        {"subscribe", [&] { return service.Subscribe(1, &handler); }, 0},
        {"subscribe again", [&] { return service.Subscribe(1, &handler); },
         ReliableEventService::kAlreadyRegistered},
        {"same handler, other id", [&] { return service.Subscribe(2, &handler); }, 0},
        {"unsubscribe other id", [&] { return service.Unsubscribe(3, &handler); },
         ReliableEventService::kNotRegistered},
        {"unsubscribe", [&] { return service.Unsubscribe(1, &handler); }, 0},
        {"unsubscribe again", [&] { return service.Unsubscribe(1, &handler); },
         ReliableEventService::kNotRegistered},
        {"add null processer", [&] { return service.AddProcesser(nullptr); },
         ReliableEventService::kNullArgument},
        {"add processer", [&] { return service.AddProcesser(&processer); }, 0},
        {"add processer again", [&] { return service.AddProcesser(&processer); },
         ReliableEventService::kAlreadyRegistered},
        {"remove processer", [&] { return service.RemoveProcesser(&processer); }, 0},
        {"remove processer again", [&] { return service.RemoveProcesser(&processer); },
         ReliableEventService::kNotRegistered},
        {"add null reg", [&] { return service.AddStateReg(1, nullptr); },
         ReliableEventService::kNullArgument},
        {"add reg", [&] { return service.AddStateReg(1, &reg); }, 0},
        {"add reg again", [&] { return service.AddStateReg(1, &reg); },
         ReliableEventService::kAlreadyRegistered},
        {"remove reg other id", [&] { return service.RemoveStateReg(2, &reg); },
         ReliableEventService::kNotRegistered},
        {"remove reg", [&] { return service.RemoveStateReg(1, &reg); }, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.nExpected, c.call()) << c.name;
    // The rows took the handler off id 1 again but left it on id 2, since a subscription belongs
    // to the pair of id and handler.
    EXPECT_EQ(0u, service.HandlerCount(1));
    EXPECT_EQ(1u, service.HandlerCount(2));
}

// Publishers on several threads while other threads pause, resume and drain:
// after a final resume every event arrived exactly once, and each publisher's
// events (one id per publisher, two publishers per id) arrived in order.
TEST(ReliableEventService, ConcurrentPublishAndResumeKeepOrderAndLoseNothing) {
    constexpr std::uint32_t kPublishers = 4;
    constexpr std::uint32_t kEvents = 3000;
    ReliableEventService service;
    RecordingHandler handler;
    service.Subscribe(1, &handler);
    service.Subscribe(2, &handler);

    // Everything starts held, so the first resume races with the publishers.
    service.PauseAll();
    std::atomic<std::uint32_t> publishersDone{0};
    std::vector<std::thread> publishers;
    for (std::uint32_t p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&service, &publishersDone, p] {
            // Publishers 0 and 2 use id 1, and 1 and 3 use id 2, so two threads compete on each
            // id.
            const std::uint32_t id = 1 + p % 2;
            // The publisher's number and a running index travel in the event, which lets the
            // checks below rebuild each publisher's sequence.
            for (std::uint32_t k = 0; k < kEvents; ++k) service.Publish(id, Param(p, k));
            publishersDone.fetch_add(1);
        });
    }
    const auto running = [&publishersDone] { return publishersDone.load() < kPublishers; };

    std::thread pauser([&] {
        // Waits for a held event before the first resume; lifting the pause earlier could let the
        // publishers run without anything to release.
        EXPECT_TRUE(dbftest::SpinUntil([&] { return service.HeldCount() != 0; })) << "no event was ever held";
        // The steps mix both kinds of pause. After the third one the backup holds id 1 and the
        // application id 2, and the next two free them one at a time. The last step pauses
        // everything, which the first lifts in the next round.
        const std::function<void()> steps[] = {
            [&] { service.ResumeAll(); },
            [&] { service.PauseEventByDbBackup({1}); },
            [&] { service.PauseEvents({2}); },
            [&] { service.ResumeEventByDbBackup(); },
            [&] { service.ResumeEvents({2}); },
            [&] { service.PauseEventByDbBackup({}); },
            [&] { service.ResumeEventByDbBackup(); },
            [&] { service.PauseAll(); },
        };
        // The modulus has to match the number of steps. The loop may stop at any of them and so
        // leave either kind of pause in force.
        for (std::size_t i = 0; running(); ++i) steps[i % 8]();
    });
    // Calls DeliverHeld without regard to pauses, adding a thread that competes with the resumes
    // and publishers for the same held events.
    std::thread drainer([&] {
        while (running()) service.DeliverHeld();
    });

    for (std::thread& t : publishers) t.join();
    pauser.join();
    drainer.join();
    // Run only after all threads are joined, and both are needed, since the pauser may have
    // stopped with a backup pause, an application pause or both in force.
    service.ResumeEventByDbBackup();
    service.ResumeAll();

    EXPECT_EQ(0u, service.HeldCount());
    // The total is 4 * 3000 = 12000. With a single handler per id, the delivered count has to
    // match it exactly: a lower one means a loss, a higher one a repeat.
    EXPECT_EQ(kPublishers * kEvents, service.PublishedCount());
    EXPECT_EQ(kPublishers * kEvents, service.DeliveredCount());
    std::vector<std::vector<std::uint32_t>> perPublisher(kPublishers);
    for (const Delivery& d : handler.Deliveries()) {
        // Stops the test on a bad number, because the value is used as an index two lines down.
        ASSERT_LT(d.nFirst, kPublishers);
        EXPECT_EQ(1 + d.nFirst % 2, d.nEventId);
        // Deliveries are read in arrival order, so each list keeps the order in which that
        // publisher's events reached the handler.
        perPublisher[d.nFirst].push_back(d.nSecond);
    }
    std::vector<std::uint32_t> inOrder(kEvents);
    for (std::uint32_t k = 0; k < kEvents; ++k) inOrder[k] = k;
    for (std::uint32_t p = 0; p < kPublishers; ++p) {
        // Equality with 0 to 2999 covers loss, repetition and order at once. Comparing inside
        // EXPECT_TRUE keeps a failure to one line with the count instead of printing thousands of
        // numbers.
        EXPECT_TRUE(perPublisher[p] == inOrder) << "publisher " << p << " got "
                                                << perPublisher[p].size() << " events";
    }
}

}  // namespace
