#include "tools/ctl/BackupRun.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "tools/common/Json.h"
#include "tools/ctl/BackupReport.h"
#include "tools/ctl/CallThreads.h"
#include "tools/ctl/HoldCheck.h"
#include "tools/ctl/HostListing.h"
#include "tools/ctl/Progress.h"
#include "tools/ctl/RoadClock.h"
#include "tools/ctl/RoadOutcome.h"

namespace ctl {

namespace road {
namespace {

// How often the wait makes sure the announcement is still this backup's.
constexpr std::chrono::milliseconds kOwnershipCheckEvery{1000};

// How long the controller asks a host that held up the backup for its
// listing, before it releases the hosts: the listing must be taken while the
// hold stands (after cancel, the suspended functions run again), so this
// bounds how much later a host that does not answer at all is released.
constexpr std::chrono::milliseconds kListingTimeout{2000};

// One backup, phase after phase (see BackupRun.h). Each phase runs only when
// the ones before it left the road open; Release runs on every path that
// announced.
class Road {
public:
    Road(const BackupSettings& settings, BackupTarget& target, const std::atomic<bool>& interrupted, std::FILE* out,
         std::FILE* progress)
        : m_settings(settings),
          m_target(target),
          m_interrupted(interrupted),
          m_out(out),
          m_progress(progress),
          m_limits(ComputeHoldLimits(settings.hostPeriodUnit)),
          m_renderer(fileno(progress), settings.progressMode, settings.progressEvery),
          m_board(std::make_shared<Board>()) {
        m_outcome.cancel.assign(settings.hosts.size(),
                                HostCancel{HostCancel::State::NotSent, "not sent: nothing was announced"});
        for (const HostTarget& host : settings.hosts) {
            HostCall call;
            call.target = host;
            m_board->calls.push_back(call);
        }
    }

    // Call threads still keeping a connection let it go (also when the road
    // ended early).
    ~Road() { EndThreads(true); }
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    int Run(std::size_t& abandonedCalls) {
        CheckHosts(abandonedCalls);
        if (Open()) Prepare();
        if (Open()) Announce();
        if (m_outcome.announced) AskAndWait(abandonedCalls);
        FreezeBoard();
        if (m_outcome.announced) AskHoldingHosts();
        if (m_outcome.announced && Open()) FixSnapshot();
        if (m_outcome.announced) Release();
        if (m_snapshotFixed) Complete();
        m_outcome.database = m_target.ReportDetails();
        if (m_copyGood) Verify();
        if (!m_outcome.published) m_target.Discard();
        if (m_outcome.published) SettleResult();
        if (m_outcome.published) WriteBackupManifest();
        if (m_outcome.published && m_interrupted.load()) {
            // The backup stays where it is, but the run did not end as asked.
            End(Result::Interrupted, "interrupted after the backup was put at " + m_settings.outPath);
        }
        Report();
        EndThreads(true);
        abandonedCalls += m_unfinishedCancels;
        return ExitCode(m_outcome.result);
    }

private:
    // Whether the road still goes on: nothing has ended the backup yet.
    bool Open() const { return m_outcome.result == Result::Ok; }

    // The backup ends as result, for reason.
    void End(Result result, std::string reason) {
        m_outcome.result = result;
        m_outcome.reason = std::move(reason);
    }

    // A step of the road in words, on the progress stream (not with --quiet).
    void Note(const std::string& text) {
        if (m_settings.progressMode == ProgressMode::Quiet) return;
        m_renderer.ClearLine();
        std::fprintf(m_progress, "%s\n", text.c_str());
        std::fflush(m_progress);
    }

    // Before anything is announced: a host that cannot be asked would fail
    // the backup only after the others were held.
    void CheckHosts(std::size_t& abandonedCalls) {
        std::size_t stillRunning = 0;
        const dbbackup::Status probed = ProbeHosts(m_settings, *m_board, m_interrupted, stillRunning);
        abandonedCalls += stillRunning;
        if (m_interrupted.load()) {
            End(Result::Interrupted, "interrupted before the announcement");
        } else if (!probed.ok()) {
            End(Result::Unreachable, probed.message());
        }
    }

    // Before the announcement, with nobody held.
    void Prepare() {
        const dbbackup::Status prepared =
            m_target.Prepare(m_interrupted, [this](const std::string& line) { Note(line); });
        if (prepared.ok()) return;
        if (m_interrupted.load()) {
            End(Result::Interrupted, "interrupted before the announcement: " + prepared.message());
        } else {
            End(Result::CopyFailed, "the backup could not be prepared: " + prepared.message());
        }
    }

    void Announce() {
        const std::int64_t announcedAt = UnixMillis() / 1000 - m_settings.agoSeconds;
        const dbbackup::Status announce = m_target.Announce(m_settings.backupId, m_settings.agoSeconds);
        if (announce.code() == dbbackup::StatusCode::kBusy) {
            End(Result::Busy, "another backup is announced in " + m_target.ClockPlace() + " (" + announce.message() +
                                  "); wait for it to end, or clear a stale one with dbbackupctl clear");
        } else if (!announce.ok()) {
            End(Result::Unreachable, "cannot announce the backup in " + m_target.ClockPlace() + ": " +
                                         announce.message());
        } else {
            m_outcome.announced = true;
            m_outcome.announcedAtMs = announcedAt * 1000;
            Note("announced backup " + m_settings.backupId + " in " + m_target.ClockPlace() + " (dated " +
                 std::to_string(m_settings.agoSeconds) + " s ago)");
        }
    }

    // Sends clean-environment to every host at once and waits until every
    // host answered 0, one answered otherwise or failed, the announcement
    // went away, an interrupt came, or the hosts' own time-out has passed.
    void AskAndWait(std::size_t& abandonedCalls) {
        const std::int64_t waitSeconds = WaitSeconds();
        const Clock::time_point waitStart = Clock::now();
        StartCalls(std::chrono::seconds(waitSeconds + 5));
        Note("sent clean-environment to " + std::to_string(m_settings.hosts.size()) + " host(s); waiting at most " +
             std::to_string(waitSeconds) + "s");
        std::unique_lock<std::mutex> lock(m_board->mutex);
        WaitForAnswers(lock, waitStart, waitSeconds);
        m_renderer.Update(ProgressOf(*m_board, Clock::now() - waitStart), Clock::now());
        m_renderer.Finish();
        const std::string after = "after " + Seconds(SecondsSince(m_start)) + ": " + DescribeWait(*m_board);
        std::int64_t lastAnswerMs = 0;
        for (HostCall& call : m_board->calls) {
            if (call.state == HostCall::State::Waiting) {
                ++abandonedCalls;
                call.waitedSeconds = SecondsSince(waitStart);
            }
            lastAnswerMs = std::max(lastAnswerMs, call.answeredAtMs);
        }
        lock.unlock();
        Note(after);
        if (Open()) m_outcome.cleanAtMs = lastAnswerMs;
    }

    // How long the controller waits for the answers. The hosts answer the
    // time-out once their clock passes 600; by giveUpClock every host has had
    // the time to. An announcement dated past that still gets one margin for
    // the answers. Two seconds more for the truncated readings and the
    // answer's way back.
    std::int64_t WaitSeconds() const {
        return std::max<std::int64_t>(m_limits.giveUpClock - m_settings.agoSeconds,
                                      std::chrono::duration_cast<std::chrono::seconds>(m_limits.margin).count()) +
               2;
    }

    // Waits, showing the progress, until the wait is over; the outcome's
    // reason then says why, or is empty when every host answered 0. lock
    // holds the board's mutex.
    void WaitForAnswers(std::unique_lock<std::mutex>& lock, Clock::time_point waitStart, std::int64_t waitSeconds) {
        const Clock::time_point waitDeadline = waitStart + std::chrono::seconds(waitSeconds);
        Clock::time_point nextOwnershipCheck = waitStart + kOwnershipCheckEvery;
        while (true) {
            if (std::optional<Ending> ending = Obstacle(*m_board)) {
                End(ending->result, std::move(ending->reason));
                return;
            }
            if (AllAnswered(*m_board)) return;
            if (m_interrupted.load()) {
                End(Result::Interrupted, "interrupted while waiting for the hosts");
                return;
            }
            const Clock::time_point now = Clock::now();
            if (now >= waitDeadline) {
                End(Result::NoAnswer, "no answer from every host within " + std::to_string(waitSeconds) +
                                          " s (the clock is past " + std::to_string(m_limits.giveUpClock) +
                                          " s: the hosts would have answered the time-out)");
                return;
            }
            if (now >= nextOwnershipCheck) {
                // Without its announcement the hosts no longer hold for this
                // backup; the wait would only run into its deadline.
                lock.unlock();
                std::int64_t clock = 0;
                Hold hold = Hold::Stands;
                const dbbackup::Status problem = HoldProblem(m_settings, m_target, m_limits, clock, hold);
                lock.lock();
                if (hold == Hold::Gone) {
                    End(Result::Lapsed, problem.message());
                    return;
                }
                nextOwnershipCheck = Clock::now() + kOwnershipCheckEvery;
                // An answer that came while the lock was let go notified
                // nobody: look at the board again before waiting.
                continue;
            }
            m_renderer.Update(ProgressOf(*m_board, now - waitStart), now);
            m_board->changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    // One call thread per host; each ends by itself at callTimeout, a little
    // after the controller stops waiting for it.
    void StartCalls(std::chrono::milliseconds callTimeout) {
        {
            std::lock_guard<std::mutex> lock(m_board->mutex);
            for (HostCall& call : m_board->calls) call.state = HostCall::State::Waiting;
        }
        for (std::size_t i = 0; i < m_settings.hosts.size(); ++i) {
            m_callThreads.push_back(StartWithoutSignals([board = m_board, i, address = m_settings.hosts[i].address,
                                                         options = m_settings.call, callTimeout] {
                RunCleanEnvCall(board, i, address, options, callTimeout);
            }));
        }
    }

    // The progress line's numbers. Caller holds board.mutex.
    static ProgressState ProgressOf(const Board& board, Clock::duration elapsed) {
        ProgressState state;
        state.total = board.calls.size();
        state.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
        for (const HostCall& call : board.calls) {
            if (call.state == HostCall::State::Waiting) {
                state.waiting.push_back(call.target.label);
            } else if (call.state == HostCall::State::Answered && call.answer.result == kResultClean) {
                ++state.clean;
            } else if (call.state != HostCall::State::NotAsked) {
                ++state.failed;
            }
        }
        return state;
    }

    // Freezes the board: a call that answers late finds its host no longer
    // waiting and changes nothing. The road goes on with its own copy.
    void FreezeBoard() {
        std::lock_guard<std::mutex> lock(m_board->mutex);
        m_calls = m_board->calls;
        for (HostCall& call : m_board->calls) {
            if (call.state == HostCall::State::Waiting) call.state = HostCall::State::Failed;
        }
    }

    // After a time-out or a missing answer, the hosts that were not clean
    // (answered otherwise, or still silent) are asked for their listing
    // while the hold still stands, all at once, so that the report names the
    // functions that held them up.
    void AskHoldingHosts() {
        if (m_outcome.result != Result::Timeout && m_outcome.result != Result::NoAnswer) return;
        std::vector<std::thread> threads;
        for (HostCall& call : m_calls) {
            const bool notClean = call.state == HostCall::State::Waiting ||
                                  (call.state == HostCall::State::Answered && call.answer.result != kResultClean);
            if (!notClean) continue;
            call.listingAsked = true;
            threads.push_back(StartWithoutSignals([&call, &options = m_settings.call] {
                call.listingStatus =
                    AskFuncListing(call.target.address, options, kListingTimeout, call.listing, call.listingError);
            }));
        }
        for (std::thread& thread : threads) thread.join();
        for (const HostCall& call : m_calls) {
            if (!call.listingAsked) continue;
            Note(call.listingStatus == ListingStatus::Listed
                     ? call.target.label + " held up the backup with: " + HoldingText(call)
                     : call.target.label + ": " + call.listingError);
        }
    }

    // Every host answered 0: fixes the backup's consistent point while the
    // backup clock leaves the margin before and after, so that the hold
    // stood for it.
    void FixSnapshot() {
        std::int64_t clock = 0;
        Hold hold = Hold::Stands;
        const dbbackup::Status before = HoldProblem(m_settings, m_target, m_limits, clock, hold);
        if (!before.ok()) {
            End(Result::Lapsed, "the hold may have lapsed before the snapshot: " + before.message());
            return;
        }
        const Clock::time_point now = Clock::now();
        // What is done while the hosts are held must be done before the
        // clock passes lastSafeClock; the copy limit counts from here.
        const Clock::time_point holdDeadline = now + std::chrono::seconds(m_limits.lastSafeClock - clock);
        m_copyStart = now;
        if (m_settings.copyLimit) m_copyDeadline = now + *m_settings.copyLimit;
        Note("every host is clean; fixing the snapshot (clock " + std::to_string(clock) + " s, must be done by " +
             std::to_string(m_limits.lastSafeClock) + " s)");
        const dbbackup::Status fixed =
            m_target.FixSnapshot(m_interrupted, std::min(holdDeadline, m_copyDeadline.value_or(holdDeadline)),
                                 [this](const std::string& line) { Note(line); }, m_settings.progressEvery);
        if (!fixed.ok()) {
            m_outcome.copiedAtMs = UnixMillis();
            if (m_interrupted.load()) {
                End(Result::Interrupted, "interrupted while the snapshot was taken: " + fixed.message());
            } else if (Clock::now() >= holdDeadline) {
                End(Result::Lapsed, "the snapshot was not taken while the hold stood: " + fixed.message());
            } else if (CopyLimitPassed()) {
                End(Result::CopyFailed, CopyLimitText() + ": " + fixed.message());
            } else {
                End(Result::CopyFailed, "the snapshot could not be taken: " + fixed.message());
            }
            return;
        }
        m_outcome.snapshotAtMs = UnixMillis();
        const dbbackup::Status after = HoldProblem(m_settings, m_target, m_limits, clock, hold);
        if (!after.ok()) {
            End(Result::Lapsed, "the hold may have lapsed while the snapshot was taken: " + after.message());
            return;
        }
        m_snapshotFixed = true;
    }

    // With the hosts released: the copy of the snapshot, bounded only by an
    // interrupt and --copy-limit.
    void Complete() {
        Note("copying the snapshot while the hosts write" +
             (m_settings.copyLimit ? " (--copy-limit " + std::to_string(m_settings.copyLimit->count()) + " ms)"
                                   : std::string()));
        const dbbackup::Status copy = m_target.Complete(
            m_interrupted, m_copyDeadline, [this](const std::string& line) { Note(line); }, m_settings.progressEvery);
        m_outcome.copiedAtMs = UnixMillis();
        if (!copy.ok()) {
            if (m_interrupted.load()) {
                End(Result::Interrupted, "interrupted during the copy: " + copy.message());
            } else if (CopyLimitPassed()) {
                End(Result::CopyFailed, CopyLimitText() + ": " + copy.message());
            } else {
                End(Result::CopyFailed, "the copy failed: " + copy.message());
            }
            return;
        }
        m_outcome.copySeconds = SecondsSince(m_copyStart);
        m_copyGood = true;
    }

    bool CopyLimitPassed() const { return m_copyDeadline && Clock::now() >= *m_copyDeadline; }

    std::string CopyLimitText() const {
        return "the copy did not finish within --copy-limit (" + std::to_string(m_settings.copyLimit->count()) +
               " ms)";
    }

    // Releases at once, on every path that announced: first the
    // announcement, so that the hosts' next clock poll no longer finds it,
    // then cancel.
    void Release() {
        const dbbackup::Result<AnnouncementState> cleared = m_target.ClearOwn(m_settings.backupId);
        m_outcome.clear = cleared.status();
        if (cleared.ok()) m_outcome.otherAnnouncement = *cleared;
        if (m_outcome.otherAnnouncement.present) {
            // Another backup holds the hosts now: cancel would end it.
            m_outcome.cancel.assign(m_settings.hosts.size(),
                                    HostCancel{HostCancel::State::NotSent,
                                               "not sent: the announcement is " +
                                                   DescribeAnnouncement(m_outcome.otherAnnouncement)});
        } else {
            CancelEverywhere();
        }
        m_outcome.releasedAtMs = UnixMillis();
        Note("released the hosts: cancel sent to " + std::to_string(m_outcome.cancelled) + " of " +
             std::to_string(m_settings.hosts.size()));
        // Before the copy, which may start other programs: a forked process
        // must not inherit threads that ended without being joined.
        EndThreads(false);
    }

    // Sends cancel to every host at once: the call threads of the hosts that
    // answered send it over their connection, a thread each for the others
    // over a new one. Waits for every result, each bounded by its calls'
    // time-outs (a kept connection that fails is followed by a new one).
    void CancelEverywhere() {
        std::unique_lock<std::mutex> lock(m_board->mutex);
        m_board->nextStep = Board::Next::Cancel;
        m_board->next.notify_all();
        for (std::size_t i = 0; i < m_board->calls.size(); ++i) {
            if (m_board->calls[i].kept) continue;
            m_cancelThreads.emplace_back(
                i, StartWithoutSignals([board = m_board, i, address = m_settings.hosts[i].address,
                                        options = m_settings.call] { SendCancel(board, i, address, options, nullptr); }));
        }
        const Clock::time_point deadline = Clock::now() + 2 * kQuickCallTimeout + std::chrono::seconds(1);
        m_board->changed.wait_until(lock, deadline, [&] {
            return std::all_of(m_board->calls.begin(), m_board->calls.end(),
                               [](const HostCall& call) { return call.cancel.has_value(); });
        });
        for (std::size_t i = 0; i < m_board->calls.size(); ++i) {
            const HostCall& call = m_board->calls[i];
            if (!call.cancel) {
                ++m_unfinishedCancels;
                m_outcome.cancel[i] = HostCancel{HostCancel::State::Failed,
                                                 m_settings.hosts[i].address + ": no answer to cancel in time"};
            } else if (call.cancel->ok()) {
                m_outcome.cancel[i] = HostCancel{HostCancel::State::Sent, std::string()};
                ++m_outcome.cancelled;
            } else {
                m_outcome.cancel[i] = HostCancel{HostCancel::State::Failed, call.cancel->message()};
            }
        }
    }

    // Once the hosts are released, and again when the road's work is done
    // (last, with the call threads still keeping a connection told to let
    // it go): every call and cancel thread that is no longer in a call to
    // its host (it has put its result on the board and only ends: it frees
    // its connection and its thread's state, TLS among it) is joined. A
    // detached thread could still be ending when the process exits
    // normally, racing the exit-time cleanup of those libraries. The
    // threads still in a call (each bounded by its time-out) are detached;
    // every one of them is counted in abandonedCalls (a call the wait gave
    // up on, or a cancel without its result in time), so that the process
    // then ends without that cleanup. Before the last time, a call thread
    // that kept its connection and still waits for the next step is left
    // as it is.
    void EndThreads(bool last) {
        enum class Then { Join, Detach, Keep };
        std::vector<Then> calls(m_callThreads.size(), Then::Detach);
        std::vector<Then> cancels(m_cancelThreads.size(), Then::Detach);
        {
            std::lock_guard<std::mutex> lock(m_board->mutex);
            if (last && m_board->nextStep == Board::Next::Wait) {
                m_board->nextStep = Board::Next::Drop;
                m_board->next.notify_all();
            }
            const Board::Next step = m_board->nextStep;
            for (std::size_t i = 0; i < m_callThreads.size(); ++i) {
                const HostCall& call = m_board->calls[i];
                if (!call.callReturned) continue;  // still in its call
                if (!call.kept || step == Board::Next::Drop || call.cancel.has_value()) {
                    calls[i] = Then::Join;
                } else if (step == Board::Next::Wait) {
                    calls[i] = Then::Keep;
                }  // else still sending cancel
            }
            for (std::size_t j = 0; j < m_cancelThreads.size(); ++j) {
                if (m_board->calls[m_cancelThreads[j].first].cancel.has_value()) cancels[j] = Then::Join;
            }
        }
        for (std::size_t i = 0; i < m_callThreads.size(); ++i) Let(m_callThreads[i], calls[i]);
        for (std::size_t j = 0; j < m_cancelThreads.size(); ++j) Let(m_cancelThreads[j].second, cancels[j]);
    }

    template <class Then>
    static void Let(std::thread& thread, Then then) {
        if (!thread.joinable() || then == Then::Keep) return;
        if (then == Then::Join) {
            thread.join();
        } else {
            thread.detach();
        }
    }

    // Checks the copy and only then puts it at --out.
    void Verify() {
        Note("verifying the copy");
        m_outcome.verify = m_target.Verify(m_interrupted);
        m_outcome.verifyRan = true;
        if (m_interrupted.load()) {
            // Checks that an interrupt cut short vouch for nothing.
            End(Result::Interrupted, "interrupted while verifying the copy");
            return;
        }
        if (!m_outcome.verify.status.ok()) {
            End(Result::CopyFailed, "the copy failed its checks: " + m_outcome.verify.status.message());
            return;
        }
        const dbbackup::Status published = m_target.Publish();
        if (!published.ok()) {
            End(Result::CopyFailed, "the copy could not be put at " + m_settings.outPath + ": " + published.message());
            return;
        }
        m_outcome.published = true;
    }

    // The backup is in place: ok when every host was released.
    void SettleResult() {
        if (!m_outcome.clear.ok()) {
            End(Result::NotReleased, "the announcement could not be cleared: " + m_outcome.clear.message());
        } else if (m_outcome.otherAnnouncement.present) {
            End(Result::NotReleased, "the announcement is " + DescribeAnnouncement(m_outcome.otherAnnouncement));
        } else if (m_outcome.cancelled != m_settings.hosts.size()) {
            End(Result::NotReleased, "cancel reached " + std::to_string(m_outcome.cancelled) + " of " +
                                         std::to_string(m_settings.hosts.size()) + " host(s)");
        } else {
            End(Result::Ok, std::string());
        }
    }

    // The manifest goes beside every backup that is kept (also one whose
    // hosts were not all released), once the backup is in place, and holds
    // the report as it is printed. A backup without its manifest cannot be
    // verified later, so that fails an otherwise good backup; the backup
    // itself stays where it is, and a backup not released keeps saying so.
    void WriteBackupManifest() {
        const dbbackup::Result<std::string> manifest =
            m_target.WriteManifest(BuildReport(m_settings, m_calls, m_outcome));
        if (manifest.ok()) {
            m_outcome.manifestPath = *manifest;
            return;
        }
        const std::string problem = std::string("the backup is at ") + m_settings.outPath +
                                    ", but its manifest could not be written: " + manifest.status().message();
        if (m_outcome.result == Result::Ok) {
            End(Result::CopyFailed, problem);
        } else {
            m_outcome.reason += "; " + problem;
        }
    }

    void Report() {
        if (m_settings.report != nullptr) *m_settings.report = BuildReport(m_settings, m_calls, m_outcome);
        if (m_settings.json) {
            std::fprintf(m_out, "%s\n", tools::DumpJson(BuildReport(m_settings, m_calls, m_outcome)).c_str());
            // The reason in words stays on stderr, also with --quiet.
            if (!Open()) {
                std::fprintf(m_progress, "%s: %s\n", ResultWord(m_outcome.result), m_outcome.reason.c_str());
            }
        } else {
            PrintText(m_out, m_settings, m_target.ClockPlace(), m_calls, m_outcome, SecondsSince(m_start));
        }
        std::fflush(m_out);
        std::fflush(m_progress);
    }

    const BackupSettings& m_settings;
    BackupTarget& m_target;
    const std::atomic<bool>& m_interrupted;
    std::FILE* m_out;
    std::FILE* m_progress;
    const Clock::time_point m_start = Clock::now();
    const HoldLimits m_limits;
    ProgressRenderer m_renderer;
    std::shared_ptr<Board> m_board;  // shared with the call threads
    std::vector<HostCall> m_calls;   // the board as frozen after the wait
    Outcome m_outcome;
    Clock::time_point m_copyStart;                  // when the snapshot began to be taken
    std::optional<Clock::time_point> m_copyDeadline;  // --copy-limit from m_copyStart
    std::size_t m_unfinishedCancels = 0;  // cancel threads still running after their wait
    std::vector<std::thread> m_callThreads;  // per host, once the calls started
    std::vector<std::pair<std::size_t, std::thread>> m_cancelThreads;  // host index, its cancel thread
    bool m_snapshotFixed = false;
    bool m_copyGood = false;
};

}  // namespace
}  // namespace road

int RunBackup(const BackupSettings& settings, BackupTarget& target, const std::atomic<bool>& interrupted,
              std::FILE* out, std::FILE* progress, std::size_t& abandonedCalls) {
    abandonedCalls = 0;
    road::Road road(settings, target, interrupted, out, progress);
    return road.Run(abandonedCalls);
}

}  // namespace ctl
