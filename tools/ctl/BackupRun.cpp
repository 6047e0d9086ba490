#include "tools/ctl/BackupRun.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/frameutil/BackupClockSource.h"
#include "tools/ctl/DbCopy.h"
#include "tools/ctl/HostCalls.h"

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t UnixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One host's clean-environment call.
struct HostCall {
    enum class State { Waiting, Answered, Failed };
    HostTarget target;
    // The members below are guarded by Board::mutex.
    State state = State::Waiting;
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

void RunCleanEnvCall(const std::shared_ptr<Board>& board, std::size_t index, std::string socketPath) {
    const Clock::time_point start = Clock::now();
    ovexctl::OvexControlClient client;
    CleanEnvAnswer answer;
    std::string error;
    const bool ok = client.Connect(socketPath, kQuickCallTimeout, error) && CallCleanEnv(client, answer, error);
    std::lock_guard<std::mutex> lock(board->mutex);
    HostCall& call = board->calls[index];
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
std::string Obstacle(const Board& board) {
    for (const HostCall& call : board.calls) {
        if (call.state == HostCall::State::Failed) {
            return call.target.label + " could not be asked: " + call.error;
        }
        if (call.state == HostCall::State::Answered && call.answer.result != kResultClean) {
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

// Clears the announcement, trying again for a little while if the database
// is busy. Returns the error, or empty.
std::string ClearAnnouncement(const std::string& clockDbPath) {
    std::uint32_t rc = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        rc = FrameUtil::SqliteBackupClock::Clear(clockDbPath);
        if (rc == 0) return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return "SQLite error " + std::to_string(rc);
}

// Sends cancel to every host at once; returns the error per host (empty for
// success).
std::vector<std::string> CancelEverywhere(const std::vector<HostTarget>& hosts) {
    std::vector<std::string> errors(hosts.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        threads.push_back(StartWithoutSignals([&errors, &hosts, i] {
            std::string error;
            if (!CallCancel(hosts[i].socketPath, error)) errors[i] = error.empty() ? "failed" : error;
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

}  // namespace

int RunBackup(const BackupSettings& settings, const std::atomic<bool>& interrupted, std::FILE* out,
              std::FILE* progress, std::size_t& abandonedCalls) {
    abandonedCalls = 0;
    const Clock::time_point start = Clock::now();
    std::string reason;  // why no backup was taken; empty while it can be

    const std::int64_t announcedAt = UnixMillis() / 1000 - settings.agoSeconds;
    const std::uint32_t announced = FrameUtil::SqliteBackupClock::Announce(settings.clockDbPath, announcedAt);
    if (announced != 0) {
        reason = "cannot announce the backup in " + settings.clockDbPath + ": SQLite error " +
                 std::to_string(announced);
    } else {
        std::fprintf(progress, "announced the backup in %s (dated %lld s ago)\n", settings.clockDbPath.c_str(),
                     static_cast<long long>(settings.agoSeconds));
    }

    auto board = std::make_shared<Board>();
    for (const HostTarget& host : settings.hosts) board->calls.push_back(HostCall{host, {}, {}, {}, 0, 0});

    std::int64_t cleanAtMs = 0;
    if (reason.empty()) {
        for (std::size_t i = 0; i < settings.hosts.size(); ++i) {
            StartWithoutSignals([board, i, path = settings.hosts[i].socketPath] {
                RunCleanEnvCall(board, i, path);
            }).detach();
        }
        std::fprintf(progress, "sent clean-environment to %zu host(s)\n", settings.hosts.size());

        std::unique_lock<std::mutex> lock(board->mutex);
        Clock::time_point nextProgress = start + settings.progressEvery;
        while (true) {
            reason = Obstacle(*board);
            if (!reason.empty() || AllAnswered(*board)) break;
            if (interrupted.load()) {
                reason = "interrupted while waiting for the hosts";
                break;
            }
            if (Clock::now() >= nextProgress) {
                std::fprintf(progress, "waiting %s: %s\n", Seconds(SecondsSince(start)).c_str(),
                             DescribeWait(*board).c_str());
                std::fflush(progress);
                nextProgress += settings.progressEvery;
            }
            board->changed.wait_for(lock, std::chrono::milliseconds(100));
        }
        std::fprintf(progress, "after %s: %s\n", Seconds(SecondsSince(start)).c_str(), DescribeWait(*board).c_str());
        for (const HostCall& call : board->calls) {
            if (call.state == HostCall::State::Waiting) ++abandonedCalls;
            cleanAtMs = std::max(cleanAtMs, call.answeredAtMs);
        }
    }

    SnapshotCopy snapshot;
    VerifyReport copy;
    if (reason.empty()) {
        std::fprintf(progress, "every host is clean; copying %s\n", settings.dbPath.c_str());
        std::fflush(progress);
        snapshot = TakeCopy(settings.dbPath, settings.outPath, interrupted, Clock::time_point::max());
        if (snapshot.ok) copy = VerifyCopy(snapshot, interrupted);
        std::string publishError;
        if (!snapshot.ok) {
            copy.error = snapshot.error;
        } else if (copy.ok && !PublishCopy(snapshot, settings.outPath, publishError)) {
            copy.ok = false;
            copy.error = publishError;
        }
        DiscardCopy(snapshot);
        if (!copy.ok) reason = "the copy failed: " + copy.error;
    }

    // From here on every path ends the backup: first the announcement, so
    // that the hosts' next clock poll no longer finds it, then cancel.
    const std::string clearError = ClearAnnouncement(settings.clockDbPath);
    const std::vector<std::string> cancelErrors = CancelEverywhere(settings.hosts);

    std::vector<std::vector<std::string>> rows = {
        {"host", "proc id", "proc handle", "result", "wait", "cancel"}};
    std::vector<std::string> problems;
    {
        std::lock_guard<std::mutex> lock(board->mutex);
        for (std::size_t i = 0; i < board->calls.size(); ++i) {
            const HostCall& call = board->calls[i];
            std::vector<std::string> row = {call.target.label, "-", "-", "", "-",
                                            cancelErrors[i].empty() ? "sent" : "failed"};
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
                    break;
            }
            if (!cancelErrors[i].empty()) {
                problems.push_back(call.target.label + ": cancel failed: " + cancelErrors[i]);
            }
            rows.push_back(row);
        }
    }
    PrintTable(out, rows);
    for (const std::string& problem : problems) std::fprintf(out, "  %s\n", problem.c_str());
    std::fprintf(out, "\n");

    if (copy.ok) {
        std::string counts;
        for (const auto& table : copy.rows) {
            if (!counts.empty()) counts += ", ";
            counts += table.first + " " + std::to_string(table.second);
        }
        std::fprintf(out, "backup: %s\n", settings.outPath.c_str());
        std::fprintf(out, "  every host clean at unix ms %lld; integrity_check %s; rows: %s\n",
                     static_cast<long long>(cleanAtMs), copy.integrity.c_str(), counts.c_str());
    } else {
        std::fprintf(out, "no backup taken: %s\n", reason.c_str());
    }
    if (clearError.empty()) {
        std::fprintf(out, "announcement cleared in %s\n", settings.clockDbPath.c_str());
    } else {
        std::fprintf(out, "the announcement could NOT be cleared in %s: %s\n", settings.clockDbPath.c_str(),
                     clearError.c_str());
    }
    const std::size_t cancelled =
        static_cast<std::size_t>(std::count(cancelErrors.begin(), cancelErrors.end(), std::string()));
    std::fprintf(out, "cancel sent to %zu of %zu host(s); %s in all\n", cancelled, settings.hosts.size(),
                 Seconds(SecondsSince(start)).c_str());
    std::fflush(out);

    if (interrupted.load() && !copy.ok) return kBackupInterrupted;
    if (!reason.empty()) return copy.error.empty() ? kBackupFailed : kBackupCopyFailed;
    if (!clearError.empty() || cancelled != settings.hosts.size()) return kBackupFailed;
    return kBackupTaken;
}

}  // namespace ctl
