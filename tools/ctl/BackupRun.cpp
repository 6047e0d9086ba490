#include "tools/ctl/BackupRun.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>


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
};

// What the call threads report to the controller. Shared with the threads,
// which may outlive RunBackup when a host never answers.
struct Board {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HostCall> calls;  // guarded by mutex; its size is fixed before the threads start
};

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

void RunCleanEnvCall(const std::shared_ptr<Board>& board, std::size_t index, std::string socketPath,
                     CallOptions options, std::chrono::milliseconds timeout) {
    const Clock::time_point start = Clock::now();
    ovexctl::OvexControlClient client;
    CleanEnvAnswer answer;
    std::string error;
    const bool ok = ConnectHost(client, socketPath, options, kQuickCallTimeout, error) &&
                    CallCleanEnv(client, timeout, answer, error);
    std::lock_guard<std::mutex> lock(board->mutex);
    HostCall& call = board->calls[index];
    if (call.state != HostCall::State::Waiting) return;  // the controller gave up on it
    call.waitedSeconds = SecondsSince(start);
    call.answeredAtMs = UnixMillis();
    if (ok) {
        call.state = HostCall::State::Answered;
        call.answer = answer;
    } else {
        call.state = HostCall::State::Failed;
        call.error = error;
    }
    board->changed.notify_all();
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

// Sends cancel to every host at once; returns the error per host (empty for
// success).
std::vector<std::string> CancelEverywhere(const std::vector<HostTarget>& hosts, const CallOptions& options) {
    std::vector<std::string> errors(hosts.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        threads.push_back(StartWithoutSignals([&errors, &hosts, &options, i] {
            std::string error;
            if (!CallCancel(hosts[i].socketPath, options, kQuickCallTimeout, error)) {
                errors[i] = error.empty() ? "failed" : error;
            }
        }));
    }
    for (std::thread& thread : threads) thread.join();
    return errors;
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
    std::int64_t copiedAtMs = 0;
    std::int64_t releasedAtMs = 0;
    bool verifyRan = false;
    VerifyOutcome verify;
    bool published = false;
    std::string clearError;
    AnnouncementState otherAnnouncement;  // what stood instead of ours at the release
    std::vector<std::string> cancel;    // per host: "sent" or the error
    std::size_t cancelled = 0;
};

void PrintJson(std::FILE* out, const BackupSettings& settings, const Board& board, const Outcome& outcome) {
    nlohmann::json report;
    report["result"] = ResultWord(outcome.result);
    report["backup_id"] = settings.backupId;
    report["out"] = outcome.published ? nlohmann::json(settings.outPath) : nlohmann::json(nullptr);
    report["announced_at_ms"] = outcome.announced ? nlohmann::json(outcome.announcedAtMs) : nlohmann::json(nullptr);
    report["clean_at_ms"] = MillisOrNull(outcome.cleanAtMs);
    report["copied_at_ms"] = MillisOrNull(outcome.copiedAtMs);
    report["released_at_ms"] = MillisOrNull(outcome.releasedAtMs);
    report["verified"] = outcome.verifyRan ? outcome.verify.json : nlohmann::json(nullptr);
    report["exit_code"] = ExitCode(outcome.result);
    nlohmann::json hosts = nlohmann::json::array();
    for (std::size_t i = 0; i < board.calls.size(); ++i) {
        const HostCall& call = board.calls[i];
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
        hosts.push_back(host);
    }
    report["hosts"] = hosts;
    std::fprintf(out, "%s\n", report.dump(2).c_str());
}

void PrintText(std::FILE* out, const BackupSettings& settings, const BackupTarget& target, const Board& board,
               const Outcome& outcome, double totalSeconds) {
    std::vector<std::vector<std::string>> rows = {{"host", "proc id", "proc handle", "result", "wait", "cancel"}};
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < board.calls.size(); ++i) {
        const HostCall& call = board.calls[i];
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
        if (cancel != "sent" && call.state != HostCall::State::NotAsked) {
            problems.push_back(call.target.label + ": cancel " + cancel);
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
        if (outcome.result == Result::NotReleased) {
            std::fprintf(out, "not every host was released: %s\n", outcome.reason.c_str());
        }
    } else {
        std::fprintf(out, "no backup taken: %s\n", outcome.reason.c_str());
    }
    if (outcome.announced) {
        if (!outcome.clearError.empty()) {
            std::fprintf(out, "the announcement could NOT be cleared in %s: %s\n", target.ClockPlace().c_str(),
                         outcome.clearError.c_str());
        } else if (outcome.otherAnnouncement.present) {
            std::fprintf(out, "the announcement in %s is no longer this backup's (%s); left alone\n",
                         target.ClockPlace().c_str(), DescribeAnnouncement(outcome.otherAnnouncement).c_str());
        } else {
            std::fprintf(out, "announcement cleared in %s\n", target.ClockPlace().c_str());
        }
        std::fprintf(out, "cancel sent to %zu of %zu host(s); %s in all\n", outcome.cancelled,
                     settings.hosts.size(), Seconds(totalSeconds).c_str());
    }
}

// Asks every host, without running anything, whether it serves both
// commands. Returns the first problem in words, or empty.
std::string ProbeHosts(const BackupSettings& settings, Board& board) {
    std::string first;
    for (std::size_t i = 0; i < settings.hosts.size(); ++i) {
        std::string detail;
        const HostTarget& host = settings.hosts[i];
        std::string problem;
        for (const std::uint32_t code : {kCleanEnvCode, kCancelCleanEnvCode}) {
            const Probe probe = ProbeCommand(host.socketPath, code, settings.call, kQuickCallTimeout, detail);
            if (probe == Probe::Unreachable) {
                problem = detail;
            } else if (probe != Probe::Registered) {
                problem = "does not serve command " + std::to_string(code) + " (" + detail + ")";
            }
            if (!problem.empty()) break;
        }
        if (!problem.empty()) {
            std::lock_guard<std::mutex> lock(board.mutex);
            board.calls[i].error = problem;
            if (first.empty()) first = host.label + " could not be asked: " + problem;
        }
    }
    return first;
}

}  // namespace

HoldLimits ComputeHoldLimits(std::chrono::milliseconds hostPeriodUnit) {
    HoldLimits limits{};
    limits.margin = hostPeriodUnit * kHostPollPeriodUnits + kHostWaitStep;
    const std::int64_t marginSeconds = (limits.margin.count() + 999) / 1000;
    limits.lastSafeClock = kHoldEndsClock - 1 - marginSeconds;
    limits.giveUpClock = kAppTimeoutClock + marginSeconds;
    return limits;
}

int RunBackup(const BackupSettings& settings, BackupTarget& target, const std::atomic<bool>& interrupted,
              std::FILE* out, std::FILE* progress, std::size_t& abandonedCalls) {
    abandonedCalls = 0;
    const Clock::time_point start = Clock::now();
    const HoldLimits limits = ComputeHoldLimits(settings.hostPeriodUnit);
    Outcome outcome;
    outcome.cancel.assign(settings.hosts.size(), "not sent: nothing was announced");

    auto board = std::make_shared<Board>();
    for (const HostTarget& host : settings.hosts) {
        board->calls.push_back(HostCall{host, HostCall::State::NotAsked, {}, {}, 0, 0});
    }

    // Before anything is announced: a host that cannot be asked would fail
    // the backup only after the others were held.
    outcome.reason = ProbeHosts(settings, *board);
    if (!outcome.reason.empty()) outcome.result = Result::Unreachable;

    if (outcome.reason.empty() && interrupted.load()) {
        outcome.result = Result::Interrupted;
        outcome.reason = "interrupted before the announcement";
    }
    if (outcome.reason.empty()) {
        const std::int64_t announcedAt = UnixMillis() / 1000 - settings.agoSeconds;
        std::string detail;
        const AnnounceOutcome announce = target.Announce(settings.backupId, settings.agoSeconds, detail);
        if (announce == AnnounceOutcome::Failed) {
            outcome.result = Result::Unreachable;
            outcome.reason = "cannot announce the backup in " + target.ClockPlace() + ": " + detail;
        } else if (announce == AnnounceOutcome::Busy) {
            outcome.result = Result::Busy;
            outcome.reason = "another backup is announced in " + target.ClockPlace() + " (" + detail +
                             "); wait for it to end, or clear a stale one with dbbackupctl clear";
        } else {
            outcome.announced = true;
            outcome.announcedAtMs = announcedAt * 1000;
            std::fprintf(progress, "announced backup %s in %s (dated %lld s ago)\n", settings.backupId.c_str(),
                         target.ClockPlace().c_str(), static_cast<long long>(settings.agoSeconds));
        }
    }

    if (outcome.announced) {
        // The hosts answer the time-out once their clock passes 600; by
        // giveUpClock every host has had the time to. An announcement dated
        // past that still gets one margin for the answers. Two seconds more
        // for the truncated readings and the answer's way back.
        const std::int64_t waitSeconds =
            std::max<std::int64_t>(limits.giveUpClock - settings.agoSeconds,
                                   std::chrono::duration_cast<std::chrono::seconds>(limits.margin).count()) +
            2;
        const Clock::time_point waitStart = Clock::now();
        const Clock::time_point waitDeadline = waitStart + std::chrono::seconds(waitSeconds);
        // Each call ends by itself a little after the controller stops
        // waiting for it.
        const std::chrono::milliseconds callTimeout = std::chrono::seconds(waitSeconds + 5);
        {
            std::lock_guard<std::mutex> lock(board->mutex);
            for (HostCall& call : board->calls) call.state = HostCall::State::Waiting;
        }
        for (std::size_t i = 0; i < settings.hosts.size(); ++i) {
            StartWithoutSignals([board, i, path = settings.hosts[i].socketPath, options = settings.call,
                                 callTimeout] { RunCleanEnvCall(board, i, path, options, callTimeout); })
                .detach();
        }
        std::fprintf(progress, "sent clean-environment to %zu host(s); waiting at most %llds\n",
                     settings.hosts.size(), static_cast<long long>(waitSeconds));

        std::unique_lock<std::mutex> lock(board->mutex);
        Clock::time_point nextProgress = start + settings.progressEvery;
        Clock::time_point nextOwnershipCheck = waitStart + kOwnershipCheckEvery;
        while (true) {
            outcome.reason = Obstacle(*board, outcome.result);
            if (!outcome.reason.empty() || AllAnswered(*board)) break;
            if (interrupted.load()) {
                outcome.result = Result::Interrupted;
                outcome.reason = "interrupted while waiting for the hosts";
                break;
            }
            const Clock::time_point now = Clock::now();
            if (now >= waitDeadline) {
                outcome.result = Result::NoAnswer;
                outcome.reason = "no answer from every host within " + std::to_string(waitSeconds) +
                                 " s (the clock is past " + std::to_string(limits.giveUpClock) +
                                 " s: the hosts would have answered the time-out)";
                break;
            }
            if (now >= nextOwnershipCheck) {
                // Without its announcement the hosts no longer hold for this
                // backup; the wait would only run into its deadline.
                lock.unlock();
                std::int64_t clock = 0;
                Hold hold = Hold::Stands;
                const std::string problem = HoldProblem(settings, target, limits, clock, hold);
                lock.lock();
                if (hold == Hold::Gone) {
                    outcome.result = Result::Lapsed;
                    outcome.reason = problem;
                    break;
                }
                nextOwnershipCheck = Clock::now() + kOwnershipCheckEvery;
            }
            if (now >= nextProgress) {
                std::fprintf(progress, "waiting %s: %s\n", Seconds(SecondsSince(start)).c_str(),
                             DescribeWait(*board).c_str());
                std::fflush(progress);
                nextProgress += settings.progressEvery;
            }
            board->changed.wait_for(lock, std::chrono::milliseconds(100));
        }
        std::fprintf(progress, "after %s: %s\n", Seconds(SecondsSince(start)).c_str(), DescribeWait(*board).c_str());
        std::int64_t lastAnswerMs = 0;
        for (HostCall& call : board->calls) {
            if (call.state == HostCall::State::Waiting) {
                ++abandonedCalls;
                call.waitedSeconds = SecondsSince(waitStart);
            }
            lastAnswerMs = std::max(lastAnswerMs, call.answeredAtMs);
        }
        if (outcome.reason.empty()) outcome.cleanAtMs = lastAnswerMs;
    }
    // Freeze the board: a call that answers late finds its host no longer
    // waiting and changes nothing.
    std::vector<HostCall> calls;
    {
        std::lock_guard<std::mutex> lock(board->mutex);
        calls = board->calls;
        for (HostCall& call : board->calls) {
            if (call.state == HostCall::State::Waiting) call.state = HostCall::State::Failed;
        }
    }

    bool copyGood = false;
    if (outcome.announced && outcome.reason.empty()) {
        std::int64_t clock = 0;
        Hold hold = Hold::Stands;
        outcome.reason = HoldProblem(settings, target, limits, clock, hold);
        if (!outcome.reason.empty()) {
            outcome.result = Result::Lapsed;
            outcome.reason = "the hold may have lapsed before the copy: " + outcome.reason;
        } else {
            // The copy must be complete before the clock passes lastSafeClock.
            const Clock::time_point copyDeadline = Clock::now() + std::chrono::seconds(limits.lastSafeClock - clock);
            std::fprintf(progress, "every host is clean; copying the database (clock %lld s, must be done by %lld s)\n",
                         static_cast<long long>(clock), static_cast<long long>(limits.lastSafeClock));
            std::fflush(progress);
            const CopyOutcome copy = target.Copy(interrupted, copyDeadline, progress, settings.progressEvery);
            outcome.copiedAtMs = UnixMillis();
            if (!copy.ok) {
                if (interrupted.load()) {
                    outcome.result = Result::Interrupted;
                    outcome.reason = "interrupted during the copy: " + copy.error;
                } else if (Clock::now() >= copyDeadline) {
                    outcome.result = Result::Lapsed;
                    outcome.reason = "the copy did not finish while the hold stood: " + copy.error;
                } else {
                    outcome.result = Result::CopyFailed;
                    outcome.reason = "the copy failed: " + copy.error;
                }
            } else {
                outcome.reason = HoldProblem(settings, target, limits, clock, hold);
                if (!outcome.reason.empty()) {
                    outcome.result = Result::Lapsed;
                    outcome.reason = "the hold may have lapsed during the copy: " + outcome.reason;
                } else {
                    copyGood = true;
                }
            }
        }
    }

    // Release at once, on every path that announced: first the announcement,
    // so that the hosts' next clock poll no longer finds it, then cancel.
    if (outcome.announced) {
        outcome.clearError = target.ClearOwn(settings.backupId, outcome.otherAnnouncement);
        if (outcome.otherAnnouncement.present) {
            // Another backup holds the hosts now: cancel would end it.
            outcome.cancel.assign(settings.hosts.size(),
                                  "not sent: the announcement is " + DescribeAnnouncement(outcome.otherAnnouncement));
        } else {
            const std::vector<std::string> errors = CancelEverywhere(settings.hosts, settings.call);
            for (std::size_t i = 0; i < errors.size(); ++i) {
                outcome.cancel[i] = errors[i].empty() ? "sent" : errors[i];
                if (errors[i].empty()) ++outcome.cancelled;
            }
        }
        outcome.releasedAtMs = UnixMillis();
        std::fprintf(progress, "released the hosts: cancel sent to %zu of %zu\n", outcome.cancelled,
                     settings.hosts.size());
        std::fflush(progress);
    }

    if (copyGood) {
        std::fprintf(progress, "verifying the copy\n");
        std::fflush(progress);
        outcome.verify = target.Verify(interrupted);
        outcome.verifyRan = true;
        std::string error;
        if (!outcome.verify.ok) {
            outcome.result = interrupted.load() ? Result::Interrupted : Result::CopyFailed;
            outcome.reason = "the copy failed its checks: " + outcome.verify.error;
        } else if (!target.Publish(error)) {
            outcome.result = Result::CopyFailed;
            outcome.reason = "the copy could not be put at " + settings.outPath + ": " + error;
        } else {
            outcome.published = true;
        }
    }
    if (!outcome.published) target.Discard();

    if (outcome.published) {
        const bool released = outcome.clearError.empty() && !outcome.otherAnnouncement.present &&
                              outcome.cancelled == settings.hosts.size();
        if (released) {
            outcome.result = Result::Ok;
        } else {
            outcome.result = Result::NotReleased;
            outcome.reason = !outcome.clearError.empty() ? "the announcement could not be cleared: " +
                                                               outcome.clearError
                             : outcome.otherAnnouncement.present
                                 ? "the announcement is " + DescribeAnnouncement(outcome.otherAnnouncement)
                                 : "cancel reached " + std::to_string(outcome.cancelled) + " of " +
                                       std::to_string(settings.hosts.size()) + " host(s)";
        }
    }

    Board frozen;
    frozen.calls = calls;
    if (settings.json) {
        PrintJson(out, settings, frozen, outcome);
        if (!outcome.reason.empty()) std::fprintf(progress, "%s: %s\n", ResultWord(outcome.result),
                                                  outcome.reason.c_str());
    } else {
        PrintText(out, settings, target, frozen, outcome, SecondsSince(start));
    }
    std::fflush(out);
    std::fflush(progress);
    return ExitCode(outcome.result);
}

}  // namespace ctl
