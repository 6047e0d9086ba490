#include "tools/ctl/BackupRun.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "tools/common/Json.h"
#include "tools/ctl/HostListing.h"
#include "tools/ctl/HostPool.h"
#include "tools/ctl/Progress.h"

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

// What the hosts' guard uses: the "CheckTimeFlag" poller runs every 30
// period units, a clean-environment or suspended function checks every 3 s,
// the application time-out is reported at 600 and the hosts resume by
// themselves at 2400.
constexpr std::int64_t kHostPollPeriodUnits = 30;
constexpr std::chrono::milliseconds kHostWaitStep{3000};
constexpr std::int64_t kAppTimeoutClock = 600;
constexpr std::int64_t kHoldEndsClock = 2400;

// How often the wait makes sure the announcement is still this backup's.
constexpr std::chrono::milliseconds kOwnershipCheckEvery{1000};

std::int64_t UnixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How the backup ended; each has its word in the JSON report.
enum class Result { Ok, Timeout, NoAnswer, Unreachable, Lapsed, Busy, CopyFailed, Interrupted, NotReleased };

const char* ResultWord(Result result) {
    switch (result) {
        case Result::Ok:
            return "ok";
        case Result::Timeout:
            return "timeout";
        case Result::NoAnswer:
            return "no_answer";
        case Result::Unreachable:
            return "unreachable";
        case Result::Lapsed:
            return "lapsed";
        case Result::Busy:
            return "busy";
        case Result::CopyFailed:
            return "copy_failed";
        case Result::Interrupted:
            return "interrupted";
        case Result::NotReleased:
            break;
    }
    return "not_released";
}

int ExitCode(Result result) {
    switch (result) {
        case Result::Ok:
            return kBackupTaken;
        case Result::Timeout:
        case Result::NoAnswer:
        case Result::Unreachable:
            return kBackupFailed;
        case Result::Lapsed:
            return kBackupLapsed;
        case Result::Busy:
            return kBackupBusy;
        case Result::CopyFailed:
            return kBackupCopyFailed;
        case Result::Interrupted:
            return kBackupInterrupted;
        case Result::NotReleased:
            break;
    }
    return kBackupNotReleased;
}

// One host's clean-environment call.
struct HostCall {
    enum class State { NotAsked, Waiting, Answered, Failed };
    HostTarget target;
    // The members below are guarded by Board::mutex.
    State state = State::NotAsked;
    CleanEnvAnswer answer;
    std::string error;
    double waitedSeconds = 0;
    std::int64_t answeredAtMs = 0;
    // The call thread keeps its connection to the host, which answered, and
    // sends cancel over it at the release.
    bool kept = false;
    // The cancel: sent once cancelDone, cancelError empty when it arrived.
    bool cancelDone = false;
    std::string cancelError;
    // The listing of a host that held up the backup, asked once the wait
    // ended; set on the controller's frozen copy only.
    bool listingAsked = false;
    ListingStatus listingStatus = ListingStatus::Failed;
    FuncListing listing;
    std::string listingError;
};

// What the call threads report to the controller. Shared with the threads,
// which may outlive RunBackup when a host never answers.
struct Board {
    // What the call threads that kept their connection do next.
    enum class Next { Wait, Cancel, Drop };
    std::mutex mutex;
    std::condition_variable changed;  // a call's state or its cancel changed
    std::condition_variable next;     // nextStep changed
    std::vector<HostCall> calls;  // guarded by mutex; its size is fixed before the threads start
    // Guarded by mutex; set by the controller once (Cancel at the release,
    // or Drop when it ends without one), before RunBackup returns.
    Next nextStep = Next::Wait;
};

// An error of a call to the host at socketPath, naming the path when the
// error does not already (a connect error does, a time-out does not).
std::string WithPath(const std::string& socketPath, const std::string& error) {
    if (error.find(socketPath) != std::string::npos) return error;
    return socketPath + ": " + error;
}

// Starts a thread that the stop signals never reach, so they always land on
// the controller's own thread.
template <class F>
std::thread StartWithoutSignals(F&& body) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread(std::forward<F>(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

// Sends cancel to the host of board's call index, over client when it is
// still connected, else (or when that fails: the host may have closed an
// idle connection) over a new connection, and puts the result on the board.
// A cancel sent twice ends the backup on the host once.
void SendCancel(const std::shared_ptr<Board>& board, std::size_t index, const std::string& socketPath,
                const CallOptions& options, ovexctl::ControlClient* client) {
    std::string error;
    bool sent = client != nullptr && CallCancelOn(*client, kQuickCallTimeout, error);
    if (!sent) {
        error.clear();
        sent = CallCancel(socketPath, options, kQuickCallTimeout, error);
    }
    std::lock_guard<std::mutex> lock(board->mutex);
    HostCall& call = board->calls[index];
    call.cancelDone = true;
    call.cancelError = sent ? std::string() : WithPath(socketPath, error.empty() ? "failed" : error);
    board->changed.notify_all();
}

// One host's clean-environment call. A host that answered keeps its
// connection until the controller releases the hosts, so that cancel goes
// out at once over it, without a new connection (or TLS handshake) per
// host.
void RunCleanEnvCall(const std::shared_ptr<Board>& board, std::size_t index, std::string socketPath,
                     CallOptions options, std::chrono::milliseconds timeout) {
    const Clock::time_point start = Clock::now();
    ovexctl::ControlClient client;
    CleanEnvAnswer answer;
    std::string error;
    const bool connected = ConnectHost(client, socketPath, options, kQuickCallTimeout, error);
    const bool ok = connected && CallCleanEnv(client, timeout, answer, error);
    // A host that was reached but gave no answer in the whole time is no
    // answer, not a failure: the call's time runs a little past the
    // controller's wait, and on a loaded machine the controller may look at
    // the board only after the call has given up. It stays waiting, as a
    // call the controller abandons does.
    const bool silent = connected && !ok && Clock::now() - start >= timeout;
    std::unique_lock<std::mutex> lock(board->mutex);
    HostCall& call = board->calls[index];
    if (call.state != HostCall::State::Waiting) return;  // the controller gave up on it
    if (silent) return;
    call.waitedSeconds = SecondsSince(start);
    call.answeredAtMs = UnixMillis();
    if (ok) {
        call.state = HostCall::State::Answered;
        call.answer = answer;
        call.kept = true;
    } else {
        call.state = HostCall::State::Failed;
        call.error = WithPath(socketPath, error);
    }
    board->changed.notify_all();
    if (!ok) return;
    board->next.wait(lock, [&] { return board->nextStep != Board::Next::Wait; });
    if (board->nextStep != Board::Next::Cancel) return;
    lock.unlock();
    SendCancel(board, index, socketPath, options, &client);
}

// "host1 answered 0, host2 waiting". Caller holds board.mutex.
std::string DescribeWait(const Board& board) {
    std::string text;
    for (const HostCall& call : board.calls) {
        if (!text.empty()) text += ", ";
        text += call.target.label;
        switch (call.state) {
            case HostCall::State::NotAsked:
                text += " not asked";
                break;
            case HostCall::State::Waiting:
                text += " waiting";
                break;
            case HostCall::State::Answered:
                text += " answered " + std::to_string(call.answer.result);
                break;
            case HostCall::State::Failed:
                text += " failed";
                break;
        }
    }
    return text;
}

// Why the backup cannot be taken, or empty while it still can. Caller holds
// board.mutex.
std::string Obstacle(const Board& board, Result& result) {
    for (const HostCall& call : board.calls) {
        if (call.state == HostCall::State::Failed) {
            result = Result::Unreachable;
            return call.target.label + " could not be asked: " + call.error;
        }
        if (call.state == HostCall::State::Answered && call.answer.result != kResultClean) {
            result = Result::Timeout;
            return call.target.label + " answered " + DescribeResult(call.answer.result) +
                   ": application functions were still running when it stopped waiting";
        }
    }
    return std::string();
}

bool AllAnswered(const Board& board) {
    return std::all_of(board.calls.begin(), board.calls.end(),
                       [](const HostCall& call) { return call.state != HostCall::State::Waiting; });
}

// Whether the hold stands for another moment, as the announcement shows.
enum class Hold { Stands, Unreadable, Gone, ClockOff };

// Reads the announcement and tells, in words, why the hold may not stand
// with the margin for another moment: the clock cannot be read, the
// announcement is gone or another backup's, or the clock reads past
// lastSafeClock. Empty when it stands; clock is the reading then.
std::string HoldProblem(const BackupSettings& settings, BackupTarget& target, const HoldLimits& limits,
                        std::int64_t& clock, Hold& hold) {
    AnnouncementState announcement;
    hold = Hold::Unreadable;
    const std::string unreadable = target.ReadAnnouncement(announcement);
    if (!unreadable.empty()) return unreadable;
    hold = Hold::Gone;
    if (!announcement.present) return "the announcement was cleared by someone else";
    if (announcement.backupId != settings.backupId) {
        return "the announcement was replaced by " + DescribeAnnouncement(announcement);
    }
    hold = Hold::ClockOff;
    clock = announcement.clock;
    if (clock < 0) return "the backup clock reads " + std::to_string(clock) + ": the hosts do not hold for it";
    if (clock > limits.lastSafeClock) {
        return "the backup clock reads " + std::to_string(clock) + " s, past " +
               std::to_string(limits.lastSafeClock) + " s (2400 less one poll period of the hosts and one step)";
    }
    hold = Hold::Stands;
    return std::string();
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fs", seconds);
    return text;
}

void PrintTable(std::FILE* out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

nlohmann::json MillisOrNull(std::int64_t ms) {
    return ms > 0 ? nlohmann::json(ms) : nlohmann::json(nullptr);
}

// Everything the report needs, gathered along the road.
struct Outcome {
    Result result = Result::Ok;
    std::string reason;  // why no backup was taken (or why it is not released)
    bool announced = false;
    std::int64_t announcedAtMs = 0;
    std::int64_t cleanAtMs = 0;
    std::int64_t snapshotAtMs = 0;
    std::int64_t copiedAtMs = 0;
    std::int64_t releasedAtMs = 0;
    bool verifyRan = false;
    CopyCheck verify;
    nlohmann::json database;  // the target's ReportDetails
    double copySeconds = -1;  // from the snapshot to the end of the copy; < 0 when it did not end well
    bool published = false;
    std::string manifestPath;  // "" until the manifest is in place
    std::string clearError;
    AnnouncementState otherAnnouncement;  // what stood instead of ours at the release
    std::vector<std::string> cancel;    // per host: "sent" or the error
    std::size_t cancelled = 0;
};

// The handles that held a host up, for the report: null when the host was
// not asked, or did not give its listing.
nlohmann::json HoldingJson(const HostCall& call) {
    if (!call.listingAsked || call.listingStatus != ListingStatus::Listed) return nullptr;
    return call.listing.Holding();
}

// The --json report (the fields are listed in the README and the help).
nlohmann::json BuildReport(const BackupSettings& settings, const std::vector<HostCall>& calls,
                           const Outcome& outcome) {
    nlohmann::json report;
    report["result"] = ResultWord(outcome.result);
    report["backup_id"] = settings.backupId;
    report["out"] = outcome.published ? nlohmann::json(settings.outPath) : nlohmann::json(nullptr);
    report["manifest"] =
        outcome.manifestPath.empty() ? nlohmann::json(nullptr) : nlohmann::json(outcome.manifestPath);
    report["announced_at_ms"] = outcome.announced ? nlohmann::json(outcome.announcedAtMs) : nlohmann::json(nullptr);
    report["clean_at_ms"] = MillisOrNull(outcome.cleanAtMs);
    report["snapshot_at_ms"] = MillisOrNull(outcome.snapshotAtMs);
    report["copied_at_ms"] = MillisOrNull(outcome.copiedAtMs);
    report["released_at_ms"] = MillisOrNull(outcome.releasedAtMs);
    report["verified"] = outcome.verifyRan ? outcome.verify.json : nlohmann::json(nullptr);
    report["database"] =
        outcome.database.is_object() && !outcome.database.empty() ? outcome.database : nlohmann::json(nullptr);
    if (!outcome.announced) {
        report["clear"] = nullptr;
    } else if (!outcome.clearError.empty()) {
        report["clear"] = "not cleared: " + outcome.clearError;
    } else if (outcome.otherAnnouncement.present) {
        report["clear"] = "left alone: " + DescribeAnnouncement(outcome.otherAnnouncement);
    } else {
        report["clear"] = "cleared";
    }
    report["exit_code"] = ExitCode(outcome.result);
    nlohmann::json hosts = nlohmann::json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const HostCall& call = calls[i];
        const bool answered = call.state == HostCall::State::Answered;
        nlohmann::json host;
        host["name"] = call.target.label;
        host["socket"] = call.target.socketPath;
        host["proc_id"] = answered ? nlohmann::json(call.answer.procId) : nlohmann::json(nullptr);
        host["proc_handle"] = answered ? nlohmann::json(call.answer.procHandle) : nlohmann::json(nullptr);
        host["answer"] = answered ? nlohmann::json(call.answer.result) : nlohmann::json(nullptr);
        host["wait_ms"] = call.state == HostCall::State::NotAsked
                              ? nlohmann::json(nullptr)
                              : nlohmann::json(static_cast<std::int64_t>(call.waitedSeconds * 1000));
        host["cancel"] = outcome.cancel[i];
        host["holding"] = HoldingJson(call);
        host["listing_error"] = call.listingAsked && call.listingStatus != ListingStatus::Listed
                                    ? nlohmann::json(call.listingError)
                                    : nlohmann::json(nullptr);
        hosts.push_back(host);
    }
    report["hosts"] = hosts;
    return report;
}

// The "held up by" column of the table.
std::string HoldingText(const HostCall& call) {
    if (!call.listingAsked) return "-";
    if (call.listingStatus == ListingStatus::NotAvailable) return "listing not available";
    if (call.listingStatus != ListingStatus::Listed) return "listing failed";
    const std::vector<std::string> holding = call.listing.Holding();
    if (holding.empty()) return "none";
    std::string text;
    for (const std::string& handle : holding) text += (text.empty() ? "" : ",") + handle;
    if (call.listing.omitted > 0) text += ",...";
    return text;
}

void PrintText(std::FILE* out, const BackupSettings& settings, const std::string& clockPlace,
               const std::vector<HostCall>& calls, const Outcome& outcome, double totalSeconds) {
    const bool anyListing =
        std::any_of(calls.begin(), calls.end(), [](const HostCall& call) { return call.listingAsked; });
    std::vector<std::vector<std::string>> rows = {{"host", "proc id", "proc handle", "result", "wait", "cancel"}};
    if (anyListing) rows[0].push_back("held up by");
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const HostCall& call = calls[i];
        const std::string& cancel = outcome.cancel[i];
        std::vector<std::string> row = {call.target.label, "-", "-", "", "-", cancel == "sent" ? "sent" : "failed"};
        switch (call.state) {
            case HostCall::State::Answered:
                row[1] = std::to_string(call.answer.procId);
                row[2] = std::to_string(call.answer.procHandle);
                row[3] = DescribeResult(call.answer.result);
                row[4] = Seconds(call.waitedSeconds);
                break;
            case HostCall::State::Failed:
                row[3] = "unreachable";
                row[4] = Seconds(call.waitedSeconds);
                problems.push_back(call.target.label + ": " + call.error);
                break;
            case HostCall::State::Waiting:
                row[3] = "no answer";
                row[4] = Seconds(call.waitedSeconds);
                break;
            case HostCall::State::NotAsked:
                row[3] = call.error.empty() ? "not asked" : "unreachable";
                if (!call.error.empty()) problems.push_back(call.target.label + ": " + call.error);
                row[5] = "-";
                break;
        }
        if (anyListing) row.push_back(HoldingText(call));
        if (cancel != "sent" && call.state != HostCall::State::NotAsked) {
            problems.push_back(call.target.label + ": cancel " + cancel);
        }
        if (call.listingAsked && call.listingStatus != ListingStatus::Listed) {
            problems.push_back(call.target.label + ": " + call.listingError);
        }
        rows.push_back(row);
    }
    PrintTable(out, rows);
    for (const std::string& problem : problems) std::fprintf(out, "  %s\n", problem.c_str());
    std::fprintf(out, "\n");

    if (outcome.published) {
        std::fprintf(out, "backup: %s (backup id %s)\n", settings.outPath.c_str(), settings.backupId.c_str());
        std::fprintf(out, "  every host clean at unix ms %lld; %s\n", static_cast<long long>(outcome.cleanAtMs),
                     outcome.verify.text.c_str());
        std::fprintf(out, "  hosts held %.3fs (last clean answer to last cancel sent)\n",
                     static_cast<double>(outcome.releasedAtMs - outcome.cleanAtMs) / 1000.0);
        if (outcome.copySeconds >= 0) {
            const nlohmann::json& db = outcome.database;
            std::string how = db.is_object() && db.value("hosts_held_for", "") == "copy"
                                  ? "with the hosts held"
                                  : "with the hosts writing";
            if (db.is_object() && db.contains("wal_bytes_at_snapshot") && db["wal_bytes_at_end"].is_number()) {
                how += "; WAL " + std::to_string(db["wal_bytes_at_snapshot"].get<std::int64_t>()) + " -> " +
                       std::to_string(db["wal_bytes_at_end"].get<std::int64_t>()) + " bytes";
            }
            std::fprintf(out, "  copied in %.3fs from the snapshot, %s\n", outcome.copySeconds, how.c_str());
        }
        if (!outcome.manifestPath.empty()) std::fprintf(out, "  manifest: %s\n", outcome.manifestPath.c_str());
        if (outcome.result == Result::NotReleased) {
            std::fprintf(out, "not every host was released: %s\n", outcome.reason.c_str());
        } else if (outcome.result != Result::Ok) {
            std::fprintf(out, "%s\n", outcome.reason.c_str());
        }
    } else {
        std::fprintf(out, "no backup taken: %s\n", outcome.reason.c_str());
    }
    if (outcome.announced) {
        if (!outcome.clearError.empty()) {
            std::fprintf(out, "the announcement could NOT be cleared in %s: %s\n", clockPlace.c_str(),
                         outcome.clearError.c_str());
        } else if (outcome.otherAnnouncement.present) {
            std::fprintf(out, "the announcement in %s is no longer this backup's (%s); left alone\n",
                         clockPlace.c_str(), DescribeAnnouncement(outcome.otherAnnouncement).c_str());
        } else {
            std::fprintf(out, "announcement cleared in %s\n", clockPlace.c_str());
        }
        std::fprintf(out, "cancel sent to %zu of %zu host(s); %s in all\n", outcome.cancelled,
                     settings.hosts.size(), Seconds(totalSeconds).c_str());
    }
}

// How long the checks before the announcement may take, for all hosts
// together: one call's time-out.
constexpr std::chrono::milliseconds kProbeLimit = kQuickCallTimeout;

// Asks every host, without running anything, whether it serves both
// commands: all at once (HostPool.h), under one limit, until interrupted.
// Returns the first problem in words (in the hosts' order), or empty;
// stillRunning counts the probes that had not ended (each ends at the
// limit by itself).
std::string ProbeHosts(const BackupSettings& settings, Board& board, const std::atomic<bool>& interrupted,
                       std::size_t& stillRunning) {
    const Clock::time_point deadline = Clock::now() + kProbeLimit;
    // Shared with the probes, which may outlive this call.
    auto problems = std::make_shared<std::vector<std::string>>(settings.hosts.size());
    auto probe = [problems, hosts = settings.hosts, options = settings.call, deadline](std::size_t i) {
        const HostTarget& host = hosts[i];
        std::string problem;
        for (const std::uint32_t code : {kCleanEnvCode, kCancelCleanEnvCode}) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                problem = "not checked within " + std::to_string(kProbeLimit.count() / 1000) + " s";
                break;
            }
            std::string detail;
            const Probe result = ProbeCommand(host.socketPath, code, options, left, detail);
            if (result == Probe::Unreachable) {
                problem = WithPath(host.socketPath, detail);
            } else if (result != Probe::Registered) {
                problem = "does not serve command " + std::to_string(code) + " (" + detail + ")";
            }
            if (!problem.empty()) break;
        }
        (*problems)[i] = problem;
    };
    const PoolRun run = RunPool(settings.hosts.size(), kPoolThreads, deadline, interrupted, probe);
    stillRunning = run.stillRunning;
    if (run.stopped) return "interrupted before the announcement";
    std::string first;
    std::lock_guard<std::mutex> lock(board.mutex);
    for (std::size_t i = 0; i < settings.hosts.size(); ++i) {
        const std::string problem = run.finished[i]
                                        ? (*problems)[i]
                                        : "not checked within " + std::to_string(kProbeLimit.count() / 1000) + " s";
        if (problem.empty()) continue;
        board.calls[i].error = problem;
        if (first.empty()) first = settings.hosts[i].label + " could not be asked: " + problem;
    }
    return first;
}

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
        m_outcome.cancel.assign(settings.hosts.size(), "not sent: nothing was announced");
        for (const HostTarget& host : settings.hosts) {
            HostCall call;
            call.target = host;
            m_board->calls.push_back(call);
        }
    }

    // Call threads still keeping a connection let it go.
    ~Road() {
        std::lock_guard<std::mutex> lock(m_board->mutex);
        if (m_board->nextStep == Board::Next::Wait) m_board->nextStep = Board::Next::Drop;
        m_board->next.notify_all();
    }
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
            m_outcome.result = Result::Interrupted;
            m_outcome.reason = "interrupted after the backup was put at " + m_settings.outPath;
        }
        Report();
        abandonedCalls += m_unfinishedCancels;
        return ExitCode(m_outcome.result);
    }

private:
    bool Open() const { return m_outcome.reason.empty(); }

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
        m_outcome.reason = ProbeHosts(m_settings, *m_board, m_interrupted, stillRunning);
        abandonedCalls += stillRunning;
        if (m_interrupted.load()) {
            m_outcome.result = Result::Interrupted;
            m_outcome.reason = "interrupted before the announcement";
        } else if (!Open()) {
            m_outcome.result = Result::Unreachable;
        }
    }

    // Before the announcement, with nobody held.
    void Prepare() {
        const CopyOutcome prepared = m_target.Prepare(m_interrupted, [this](const std::string& line) { Note(line); });
        if (prepared.ok) return;
        m_outcome.result = m_interrupted.load() ? Result::Interrupted : Result::CopyFailed;
        m_outcome.reason = (m_interrupted.load() ? "interrupted before the announcement: "
                                                 : "the backup could not be prepared: ") +
                           prepared.error;
    }

    void Announce() {
        const std::int64_t announcedAt = UnixMillis() / 1000 - m_settings.agoSeconds;
        std::string detail;
        const AnnounceOutcome announce = m_target.Announce(m_settings.backupId, m_settings.agoSeconds, detail);
        if (announce == AnnounceOutcome::Failed) {
            m_outcome.result = Result::Unreachable;
            m_outcome.reason = "cannot announce the backup in " + m_target.ClockPlace() + ": " + detail;
        } else if (announce == AnnounceOutcome::Busy) {
            m_outcome.result = Result::Busy;
            m_outcome.reason = "another backup is announced in " + m_target.ClockPlace() + " (" + detail +
                               "); wait for it to end, or clear a stale one with dbbackupctl clear";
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
            m_outcome.reason = Obstacle(*m_board, m_outcome.result);
            if (!Open() || AllAnswered(*m_board)) return;
            if (m_interrupted.load()) {
                m_outcome.result = Result::Interrupted;
                m_outcome.reason = "interrupted while waiting for the hosts";
                return;
            }
            const Clock::time_point now = Clock::now();
            if (now >= waitDeadline) {
                m_outcome.result = Result::NoAnswer;
                m_outcome.reason = "no answer from every host within " + std::to_string(waitSeconds) +
                                   " s (the clock is past " + std::to_string(m_limits.giveUpClock) +
                                   " s: the hosts would have answered the time-out)";
                return;
            }
            if (now >= nextOwnershipCheck) {
                // Without its announcement the hosts no longer hold for this
                // backup; the wait would only run into its deadline.
                lock.unlock();
                std::int64_t clock = 0;
                Hold hold = Hold::Stands;
                const std::string problem = HoldProblem(m_settings, m_target, m_limits, clock, hold);
                lock.lock();
                if (hold == Hold::Gone) {
                    m_outcome.result = Result::Lapsed;
                    m_outcome.reason = problem;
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
            StartWithoutSignals([board = m_board, i, path = m_settings.hosts[i].socketPath,
                                 options = m_settings.call,
                                 callTimeout] { RunCleanEnvCall(board, i, path, options, callTimeout); })
                .detach();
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
                    AskFuncListing(call.target.socketPath, options, kListingTimeout, call.listing, call.listingError);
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
        m_outcome.reason = HoldProblem(m_settings, m_target, m_limits, clock, hold);
        if (!Open()) {
            m_outcome.result = Result::Lapsed;
            m_outcome.reason = "the hold may have lapsed before the snapshot: " + m_outcome.reason;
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
        const CopyOutcome fixed =
            m_target.FixSnapshot(m_interrupted, std::min(holdDeadline, m_copyDeadline.value_or(holdDeadline)),
                                 [this](const std::string& line) { Note(line); }, m_settings.progressEvery);
        if (!fixed.ok) {
            m_outcome.copiedAtMs = UnixMillis();
            if (m_interrupted.load()) {
                m_outcome.result = Result::Interrupted;
                m_outcome.reason = "interrupted while the snapshot was taken: " + fixed.error;
            } else if (Clock::now() >= holdDeadline) {
                m_outcome.result = Result::Lapsed;
                m_outcome.reason = "the snapshot was not taken while the hold stood: " + fixed.error;
            } else if (CopyLimitPassed()) {
                m_outcome.result = Result::CopyFailed;
                m_outcome.reason = CopyLimitText() + ": " + fixed.error;
            } else {
                m_outcome.result = Result::CopyFailed;
                m_outcome.reason = "the snapshot could not be taken: " + fixed.error;
            }
            return;
        }
        m_outcome.snapshotAtMs = UnixMillis();
        m_outcome.reason = HoldProblem(m_settings, m_target, m_limits, clock, hold);
        if (!Open()) {
            m_outcome.result = Result::Lapsed;
            m_outcome.reason = "the hold may have lapsed while the snapshot was taken: " + m_outcome.reason;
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
        const CopyOutcome copy = m_target.Complete(
            m_interrupted, m_copyDeadline, [this](const std::string& line) { Note(line); }, m_settings.progressEvery);
        m_outcome.copiedAtMs = UnixMillis();
        if (!copy.ok) {
            if (m_interrupted.load()) {
                m_outcome.result = Result::Interrupted;
                m_outcome.reason = "interrupted during the copy: " + copy.error;
            } else if (CopyLimitPassed()) {
                m_outcome.result = Result::CopyFailed;
                m_outcome.reason = CopyLimitText() + ": " + copy.error;
            } else {
                m_outcome.result = Result::CopyFailed;
                m_outcome.reason = "the copy failed: " + copy.error;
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
        m_outcome.clearError = m_target.ClearOwn(m_settings.backupId, m_outcome.otherAnnouncement);
        if (m_outcome.otherAnnouncement.present) {
            // Another backup holds the hosts now: cancel would end it.
            m_outcome.cancel.assign(m_settings.hosts.size(),
                                    "not sent: the announcement is " + DescribeAnnouncement(m_outcome.otherAnnouncement));
        } else {
            CancelEverywhere();
        }
        m_outcome.releasedAtMs = UnixMillis();
        Note("released the hosts: cancel sent to " + std::to_string(m_outcome.cancelled) + " of " +
             std::to_string(m_settings.hosts.size()));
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
            StartWithoutSignals([board = m_board, i, path = m_settings.hosts[i].socketPath,
                                 options = m_settings.call] { SendCancel(board, i, path, options, nullptr); })
                .detach();
        }
        const Clock::time_point deadline = Clock::now() + 2 * kQuickCallTimeout + std::chrono::seconds(1);
        m_board->changed.wait_until(lock, deadline, [&] {
            return std::all_of(m_board->calls.begin(), m_board->calls.end(),
                               [](const HostCall& call) { return call.cancelDone; });
        });
        for (std::size_t i = 0; i < m_board->calls.size(); ++i) {
            const HostCall& call = m_board->calls[i];
            if (!call.cancelDone) {
                ++m_unfinishedCancels;
                m_outcome.cancel[i] = m_settings.hosts[i].socketPath + ": no answer to cancel in time";
            } else if (call.cancelError.empty()) {
                m_outcome.cancel[i] = "sent";
                ++m_outcome.cancelled;
            } else {
                m_outcome.cancel[i] = call.cancelError;
            }
        }
    }

    // Checks the copy and only then puts it at --out.
    void Verify() {
        Note("verifying the copy");
        m_outcome.verify = m_target.Verify(m_interrupted);
        m_outcome.verifyRan = true;
        std::string error;
        if (m_interrupted.load()) {
            // Checks that an interrupt cut short vouch for nothing.
            m_outcome.result = Result::Interrupted;
            m_outcome.reason = "interrupted while verifying the copy";
        } else if (!m_outcome.verify.ok) {
            m_outcome.result = Result::CopyFailed;
            m_outcome.reason = "the copy failed its checks: " + m_outcome.verify.error;
        } else if (!m_target.Publish(error)) {
            m_outcome.result = Result::CopyFailed;
            m_outcome.reason = "the copy could not be put at " + m_settings.outPath + ": " + error;
        } else {
            m_outcome.published = true;
        }
    }

    // The backup is in place: ok when every host was released.
    void SettleResult() {
        const bool released = m_outcome.clearError.empty() && !m_outcome.otherAnnouncement.present &&
                              m_outcome.cancelled == m_settings.hosts.size();
        if (released) {
            m_outcome.result = Result::Ok;
            m_outcome.reason.clear();
            return;
        }
        m_outcome.result = Result::NotReleased;
        m_outcome.reason = !m_outcome.clearError.empty()
                               ? "the announcement could not be cleared: " + m_outcome.clearError
                           : m_outcome.otherAnnouncement.present
                               ? "the announcement is " + DescribeAnnouncement(m_outcome.otherAnnouncement)
                               : "cancel reached " + std::to_string(m_outcome.cancelled) + " of " +
                                     std::to_string(m_settings.hosts.size()) + " host(s)";
    }

    // The manifest goes beside every backup that is kept (also one whose
    // hosts were not all released), once the backup is in place, and holds
    // the report as it is printed. A backup without its manifest cannot be
    // verified later, so that fails an otherwise good backup; the backup
    // itself stays where it is, and a backup not released keeps saying so.
    void WriteBackupManifest() {
        try {
            m_outcome.manifestPath = m_target.WriteManifest(BuildReport(m_settings, m_calls, m_outcome));
        } catch (const std::exception& e) {
            m_outcome.manifestPath.clear();
            const std::string problem = std::string("the backup is at ") + m_settings.outPath +
                                        ", but its manifest could not be written: " + e.what();
            if (m_outcome.result == Result::Ok) {
                m_outcome.result = Result::CopyFailed;
                m_outcome.reason = problem;
            } else {
                m_outcome.reason += "; " + problem;
            }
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
    bool m_snapshotFixed = false;
    bool m_copyGood = false;
};

}  // namespace

HoldLimits ComputeHoldLimits(std::chrono::milliseconds hostPeriodUnit) {
    HoldLimits limits{};
    limits.margin = hostPeriodUnit * kHostPollPeriodUnits + kHostWaitStep;
    const std::int64_t marginSeconds = (limits.margin.count() + 999) / 1000;
    limits.lastSafeClock = kHoldEndsClock - 1 - marginSeconds;
    limits.giveUpClock = kAppTimeoutClock + marginSeconds;
    return limits;
}

std::string HoldCannotPass(std::chrono::milliseconds hostPeriodUnit) {
    const HoldLimits limits = ComputeHoldLimits(hostPeriodUnit);
    const std::int64_t marginSeconds = (limits.margin.count() + 999) / 1000;
    if (limits.lastSafeClock > marginSeconds) return std::string();
    return "with a period unit of " + std::to_string(hostPeriodUnit.count()) +
           " ms no backup can pass the hold check: the hosts may answer as late as " +
           std::to_string(marginSeconds) + " s after the announcement (one poll period of 30 units and one 3 s step), " +
           "but the copy must end by " +
           (limits.lastSafeClock >= 0 ? std::to_string(limits.lastSafeClock) + " s" : std::string("the announcement"));
}

int RunBackup(const BackupSettings& settings, BackupTarget& target, const std::atomic<bool>& interrupted,
              std::FILE* out, std::FILE* progress, std::size_t& abandonedCalls) {
    abandonedCalls = 0;
    Road road(settings, target, interrupted, out, progress);
    return road.Run(abandonedCalls);
}

}  // namespace ctl
