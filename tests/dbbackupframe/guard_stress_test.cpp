// Stress: 32 application threads enter, ask IsBlocked, suspend and leave
// guards with random names while the real poller stores a changing clock,
// the controller's commands arrive through the command framework, modules
// ask for events to be paused and events are published all along. At the
// end the invariants are checked: registries empty, every Enter matched by a
// Leave, every held event delivered once after the resume, and no thread
// stuck. The run is bounded in duration; it is meant for ThreadSanitizer as
// much as for the plain build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbbackupframe/detail/DBBackupCommands.h"
#include "dbbackupframe/DBBackupGuard.h"
#include "platform/ovex/OvexCommand.h"
#include "platform/ovex/OvexProc.h"
#include "platform/testing/ScriptedBackupClock.h"
#include "support/Eventually.h"
#include "support/GuardFixture.h"

using DBBACKUP_FRAME::DBBackupGuard;
using FrameUtil::ScriptedBackupClock;
using FrameUtil::TraceKind;
using NSTE_util::ReliableEventParam;
using ::testing::IsEmpty;

namespace {

constexpr int kWorkers = 32;
constexpr int kPublishers = 2;
// The run lasts at least this long and until enough happened (polls,
// answered commands, held events), but never longer than the cap.
constexpr std::chrono::milliseconds kRunAtLeast{1500};
constexpr std::chrono::seconds kRunAtMost{20};
constexpr std::uint64_t kMinPolls = 10;
constexpr int kMinCleanEnvAnswers = 2;
// After the stop, every thread must have finished within this bound.
constexpr std::chrono::seconds kStuckBound{30};
constexpr std::uint32_t kMaxEventsPerPublisher = 20000;
const std::uint32_t kEventIds[] = {11, 12, 13};  // 11 and 12 are asked to be paused

// Checks the trace as it is written, so that a long run needs no memory for
// its lines: the Enter and Leave lines of each handle must alternate,
// starting with Enter; the registries must never report a duplicate or a
// missing handle.
class InvariantSink : public FrameUtil::TraceSink {
public:
    void Write(TraceKind kind, const char* text, std::size_t length) noexcept override {
        static const std::string kEnter = "[DBBackupGuardFrame::Enter] osAppFuncHandle: ";
        static const std::string kLeave = "[DBBackupGuardFrame::Leave] strAppFuncHandle: ";
        static const std::string kResume = "[DBBackupGuardFrame::Suspent] resume ";
        try {
            const std::string line(text, length);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (kind == TraceKind::Info && line.compare(0, kEnter.size(), kEnter) == 0) {
                Step(line.substr(kEnter.size()), true, line);
            } else if (kind == TraceKind::Info && line.compare(0, kLeave.size(), kLeave) == 0) {
                Step(line.substr(kLeave.size()), false, line);
            } else if (line.find("already exists") != std::string::npos ||
                       line.find("not found") != std::string::npos) {
                Violation(line);
            } else if (line.compare(0, kResume.size(), kResume) == 0) {
                ++m_resumes;
            }
        } catch (...) {
            m_lostLine = true;
        }
    }

    std::vector<std::string> Violations() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_violations;
    }
    std::vector<std::string> HandlesStillEntered() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> open;
        for (const auto& entry : m_entered) {
            if (entry.second) open.push_back(entry.first);
        }
        return open;
    }
    std::uint64_t Enters() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_enters;
    }
    std::uint64_t Leaves() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_leaves;
    }
    std::uint64_t Resumes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_resumes;
    }
    bool LostLine() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lostLine;
    }

private:
    // Called with m_mutex held.
    void Step(const std::string& handle, bool enter, const std::string& line) {
        bool& entered = m_entered[handle];
        if (entered == enter) Violation((enter ? "Enter while entered: " : "Leave without Enter: ") + line);
        entered = enter;
        ++(enter ? m_enters : m_leaves);
    }
    void Violation(const std::string& what) {
        if (m_violations.size() < 20) m_violations.push_back(what);
    }

    mutable std::mutex m_mutex;
    std::map<std::string, bool> m_entered;  // guarded by m_mutex
    std::vector<std::string> m_violations;  // guarded by m_mutex
    std::uint64_t m_enters = 0;             // guarded by m_mutex
    std::uint64_t m_leaves = 0;             // guarded by m_mutex
    std::uint64_t m_resumes = 0;            // guarded by m_mutex
    bool m_lostLine = false;                // guarded by m_mutex
};

// Records, per publisher and event id, the sequence numbers delivered, in
// the order they arrive.
class EventRecorder : public NSTE_util::ReliableEventHandler {
public:
    std::int32_t OnReliableEvent(std::uint32_t nEventId, const ReliableEventParam* pParam) override {
        if (pParam == nullptr) return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_delivered[{pParam->m_nFirst, nEventId}].push_back(pParam->m_nSecond);
        return 0;
    }
    std::vector<std::uint32_t> Delivered(std::uint32_t nPublisher, std::uint32_t nEventId) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_delivered.find({nPublisher, nEventId});
        return it == m_delivered.end() ? std::vector<std::uint32_t>() : it->second;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> m_delivered;  // guarded by m_mutex
};

// Where a thread is, so that a stuck one can be named.
enum class Where : int { Starting, Working, Suspending, InCommand, Done };

const char* WhereName(Where w) {
    switch (w) {
        case Where::Starting: return "starting";
        case Where::Working: return "inside a guard";
        case Where::Suspending: return "in Suspend";
        case Where::InCommand: return "waiting for a command";
        case Where::Done: return "done";
    }
    return "?";
}

using GuardStressTest = dbftest::GuardTest;

TEST_F(GuardStressTest, ThirtyTwoThreadsAgainstPollerCommandsAndPausedEvents) {
    auto sink = std::make_shared<InvariantSink>();
    FrameUtil::SetTraceSink(sink);
    // Polls every 30 ms; wait steps (Suspent and the clean-environment wait)
    // of 1 ms.
    LogTask::SetPeriodUnit(std::chrono::milliseconds(1));
    dbftest::WaitSteps::Install([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    clock->Set(ScriptedBackupClock::Value(-1));
    Frame();  // starts the poller
    Frame().SuspendRelEvtOnBackup({11});
    OvexSetProcId(4711);

    NSTE_util::ReliableEventService& service = NSTE_util::ProcessReliableEventService();
    EventRecorder recorder;
    for (std::uint32_t id : kEventIds) ASSERT_EQ(service.Subscribe(id, &recorder), 0);

    std::atomic<bool> stop{false};
    // One slot per thread: the workers, the publishers, the clock driver,
    // the controller and the second module.
    constexpr int kThreads = kWorkers + kPublishers + 3;
    std::vector<std::atomic<Where>> where(kThreads);
    for (auto& w : where) w.store(Where::Starting);
    std::vector<std::string> names(kThreads);
    std::vector<std::thread> threads;

    const unsigned baseSeed = 20240601u;
    std::printf("random seed base %u\n", baseSeed);
    std::atomic<std::uint64_t> guards{0};
    std::atomic<std::uint64_t> suspends{0};
    static const char* const kNames[] = {"AlarmSync", "Billing", "", "Name_With_Underscores", "x",
                                         "ReportExportForTheNightlyRun", "alarmsync"};
    for (int t = 0; t < kWorkers; ++t) {
        names[t] = "worker " + std::to_string(t);
        threads.emplace_back([&, t] {
            std::mt19937 random(baseSeed + static_cast<unsigned>(t));
            std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kNames)) - 1);
            std::uniform_int_distribution<int> percent(0, 99);
            while (!stop.load()) {
                where[t].store(Where::Working);
                const int first = pick(random);
                DBBackupGuard guard(kNames[first]);
                guards.fetch_add(1);
                const bool blocked = guard.IsBlocked();
                if (blocked || percent(random) < 5) {
                    if (blocked) suspends.fetch_add(1);
                    where[t].store(Where::Suspending);
                    guard.Suspend();
                    where[t].store(Where::Working);
                }
                if (percent(random) < 20) {
                    // A nested guard of another function on the same thread.
                    const int second = (first + 1 + pick(random) % (static_cast<int>(std::size(kNames)) - 1)) %
                                       static_cast<int>(std::size(kNames));
                    DBBackupGuard inner(kNames[second]);
                    guards.fetch_add(1);
                    if (inner.IsBlocked()) {
                        suspends.fetch_add(1);
                        where[t].store(Where::Suspending);
                        inner.Suspend();
                        where[t].store(Where::Working);
                    }
                }
                guard.TimeToStart();
                if (percent(random) < 10) std::this_thread::yield();
            }
            where[t].store(Where::Done);
        });
    }

    std::atomic<std::uint32_t> published{0};
    for (int p = 0; p < kPublishers; ++p) {
        const int slot = kWorkers + p;
        names[slot] = "publisher " + std::to_string(p);
        threads.emplace_back([&, p, slot] {
            where[slot].store(Where::Working);
            for (std::uint32_t seq = 0; seq < kMaxEventsPerPublisher && !stop.load(); ++seq) {
                const std::uint32_t id = kEventIds[seq % std::size(kEventIds)];
                service.Publish(id, ReliableEventParam(static_cast<std::uint32_t>(p), seq, 0, 0));
                published.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            where[slot].store(Where::Done);
        });
    }

    // The database's clock moves through every range of the verdicts; the
    // poller picks up whatever it holds at each poll.
    const int clockSlot = kWorkers + kPublishers;
    names[clockSlot] = "clock driver";
    threads.emplace_back([&] {
        where[clockSlot].store(Where::Working);
        const std::int32_t script[] = {-1, 0, 150, 599, 600, 1200, 2399, 2400, 3000, 50, -1};
        for (std::size_t i = 0; !stop.load(); ++i) {
            clock->Set(ScriptedBackupClock::Value(script[i % std::size(script)]));
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
        // The backup is over: the next poll releases every suspended thread.
        clock->Set(ScriptedBackupClock::Value(-1));
        where[clockSlot].store(Where::Done);
    });

    const int controllerSlot = clockSlot + 1;
    names[controllerSlot] = "controller";
    std::atomic<int> cleanEnvAnswers{0};
    std::atomic<bool> sawHeldEvents{false};
    std::mutex commandMutex;
    std::vector<std::string> commandErrors;  // guarded by commandMutex
    threads.emplace_back([&] {
        const std::vector<std::uint8_t> request = {0x30, 0x00};
        while (!stop.load()) {
            where[controllerSlot].store(Where::InCommand);
            std::vector<std::uint8_t> response;
            std::string error;
            OvexErrorCode rc = OvexDispatchCommand(asn_frame_dbbackup::kCleanEnvCode, request.data(),
                                                   request.size(), response, error);
            asn_frame_dbbackup::AsnCleanEnvRes res;
            if (rc == OVEX_SUCCESS) {
                try {
                    AsnDecodeMessage(res, response.data(), response.size());
                } catch (const AsnDecodeError& e) {
                    rc = OVEX_ERR_DECODE;
                    error = e.what();
                }
            }
            if (service.HeldCount() > 0) sawHeldEvents.store(true);
            {
                std::lock_guard<std::mutex> lock(commandMutex);
                if (rc != OVEX_SUCCESS) {
                    commandErrors.push_back("clean-environment: " + error);
                } else if ((res.result.Value() != asn_frame_dbbackup::kResultClean &&
                            res.result.Value() != asn_frame_dbbackup::kResultAppTimeout) ||
                           res.procId.Value() != 4711) {
                    commandErrors.push_back("clean-environment answered result " +
                                            std::to_string(res.result.Value()) + " from process " +
                                            std::to_string(res.procId.Value()));
                }
            }
            cleanEnvAnswers.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            rc = OvexDispatchCommand(asn_frame_dbbackup::kCancelCleanEnvCode, request.data(), request.size(),
                                     response, error);
            if (rc != OVEX_SUCCESS) {
                std::lock_guard<std::mutex> lock(commandMutex);
                commandErrors.push_back("cancel-clean-environment: " + error);
            }
            where[controllerSlot].store(Where::Working);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        where[controllerSlot].store(Where::Done);
    });

    // A second module asks for more events while pauses are under way.
    const int moduleSlot = controllerSlot + 1;
    names[moduleSlot] = "second module";
    threads.emplace_back([&] {
        where[moduleSlot].store(Where::Working);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Frame().SuspendRelEvtOnBackup({12});
        while (!stop.load()) {
            if (service.HeldCount() > 0) sawHeldEvents.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        where[moduleSlot].store(Where::Done);
    });

    // Run for the bounded duration.
    const auto started = std::chrono::steady_clock::now();
    const auto polls = [] {
        const std::vector<LogTask::Status> running = LogTask::Running();
        return running.empty() ? std::uint64_t{0} : running[0].runs;
    };
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const bool enough = elapsed >= kRunAtLeast && polls() >= kMinPolls &&
                            cleanEnvAnswers.load() >= kMinCleanEnvAnswers && sawHeldEvents.load();
        if (enough || elapsed >= kRunAtMost) break;
    }
    stop.store(true);

    const bool allDone = dbftest::Eventually(
        [&] {
            for (const auto& w : where) {
                if (w.load() != Where::Done) return false;
            }
            return true;
        },
        kStuckBound);
    if (!allDone) {
        for (int t = 0; t < kThreads; ++t) {
            const Where w = where[t].load();
            if (w != Where::Done) ADD_FAILURE() << names[t] << " is stuck " << WhereName(w);
        }
        // Joining a stuck thread would hang the test program.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    for (std::thread& t : threads) t.join();
    std::printf("%llu guards, %llu suspended while blocked, %llu polls, %d clean-environment answers, "
                "%u events published\n",
                static_cast<unsigned long long>(guards.load()), static_cast<unsigned long long>(suspends.load()),
                static_cast<unsigned long long>(polls()), cleanEnvAnswers.load(), published.load());

    // What happened is enough to mean something.
    EXPECT_GE(polls(), kMinPolls);
    EXPECT_GE(cleanEnvAnswers.load(), kMinCleanEnvAnswers);
    EXPECT_TRUE(sawHeldEvents.load()) << "no event was ever held";
    EXPECT_GT(suspends.load(), 0u);
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        EXPECT_THAT(commandErrors, IsEmpty());
    }

    // Registries empty, every Enter matched by a Leave.
    const dbftest::Registries r = dbftest::ReadRegistries(sink);
    EXPECT_THAT(r.running, IsEmpty());
    EXPECT_THAT(r.suspended, IsEmpty());
    EXPECT_FALSE(Proxy().IsAnyAppRunning());
    EXPECT_FALSE(sink->LostLine());
    EXPECT_THAT(sink->Violations(), IsEmpty());
    EXPECT_THAT(sink->HandlesStillEntered(), IsEmpty());
    EXPECT_EQ(sink->Enters(), guards.load());
    EXPECT_EQ(sink->Leaves(), guards.load());
    EXPECT_GE(sink->Resumes(), suspends.load());

    // The backup ends: every held event is delivered, once, in publish
    // order per publisher and id.
    Proxy().OnEndDBBackup();
    service.DeliverHeld();
    EXPECT_EQ(service.HeldCount(), 0u);
    std::uint32_t delivered = 0;
    for (int p = 0; p < kPublishers; ++p) {
        for (std::uint32_t k = 0; k < std::size(kEventIds); ++k) {
            const std::uint32_t id = kEventIds[k];
            const std::vector<std::uint32_t> seqs = recorder.Delivered(static_cast<std::uint32_t>(p), id);
            delivered += static_cast<std::uint32_t>(seqs.size());
            if (!seqs.empty()) {
                EXPECT_EQ(seqs[0], k) << "publisher " << p << ", event id " << id;
            }
            for (std::size_t i = 1; i < seqs.size(); ++i) {
                ASSERT_EQ(seqs[i], seqs[i - 1] + std::size(kEventIds))
                    << "publisher " << p << ", event id " << id << ": an event lost, repeated or out of order";
            }
        }
    }
    EXPECT_EQ(delivered, published.load());
    for (std::uint32_t id : kEventIds) service.Unsubscribe(id, &recorder);
}

}  // namespace
