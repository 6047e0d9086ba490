/*
 * Asks the hosts over the network and turns what they say into board entries that the controller
 * reads under one mutex. ProbeHosts runs before the announcement and leaves only error texts on
 * the board. RunCleanEnvCall later moves its entry from Waiting to Answered or Failed and signals
 * changed; if the host answered, it then sleeps on next until nextStep decides whether SendCancel
 * follows. DescribeWait, Obstacle and AllAnswered read the board without locking it themselves.
 * Calls to hosts are made with the mutex free, so a slow host does not hold back the results of
 * the others.
 */
#include "tools/ctl/CallThreads.h"

#include <algorithm>

#include "tools/ctl/HostPool.h"
#include "tools/ctl/RoadClock.h"

namespace ctl {
namespace road {

std::string WithAddress(const std::string& address, const std::string& error) {
    if (error.find(address) != std::string::npos) return error;
    return address + ": " + error;
}

void SendCancel(const std::shared_ptr<Board>& board, std::size_t index, const std::string& address,
                const CallOptions& options, ovexctl::ControlClient* client) {
    // Without a client the status starts as a failure, which leads straight to the new connection
    // below.
    dbbackup::Status sent = client != nullptr ? CallCancelOn(*client, kQuickCallTimeout)
                                              : dbbackup::Status::Unavailable("no connection");
    if (!sent.ok()) sent = CallCancel(address, options, kQuickCallTimeout);
    // Locked only now: the two attempts above may each take up to kQuickCallTimeout.
    std::lock_guard<std::mutex> lock(board->mutex);
    HostCall& call = board->calls[index];
    call.cancel = sent.ok() ? sent
                            : dbbackup::Status(sent.code(), WithAddress(address, sent.message().empty()
                                                                                     ? "failed"
                                                                                     : sent.message()));
    board->changed.notify_all();
}

void RunCleanEnvCall(const std::shared_ptr<Board>& board, std::size_t index, std::string address,
                     CallOptions options, std::chrono::milliseconds timeout) {
    // Taken before connecting, so waitedSeconds and the silent test include the connection time.
    const Clock::time_point start = Clock::now();
    ovexctl::ControlClient client;
    const dbbackup::Status connected = ConnectHost(client, address, options, kQuickCallTimeout);
    const dbbackup::Result<CleanEnvAnswer> answer =
        connected.ok() ? CallCleanEnv(client, timeout) : dbbackup::Result<CleanEnvAnswer>(connected);
    const bool ok = answer.ok();
    // A host that was reached but gave no answer in the whole time is no
    // answer, not a failure: the call's time runs a little past the
    // controller's wait, and on a loaded machine the controller may look at
    // the board only after the call has given up. It stays waiting, as a
    // call the controller abandons does.
    const bool silent = connected.ok() && !ok && Clock::now() - start >= timeout;
    std::unique_lock<std::mutex> lock(board->mutex);
    HostCall& call = board->calls[index];
    // Set ahead of the early returns, so that it also holds for a call that was given up on or
    // stayed silent.
    call.callReturned = true;
    if (call.state != HostCall::State::Waiting) return;  // the controller gave up on it
    if (silent) return;
    call.waitedSeconds = SecondsSince(start);
    call.answeredAtMs = UnixMillis();
    if (ok) {
        call.state = HostCall::State::Answered;
        call.answer = *answer;
        // Set under the same lock as the state, and for a non-zero result too: that host also gets
        // its cancel from this thread.
        call.kept = true;
    } else {
        call.state = HostCall::State::Failed;
        call.error = WithAddress(address, answer.status().message());
    }
    board->changed.notify_all();
    if (!ok) return;
    // Waiting frees the mutex. The condition is tested first, so a step set before this thread got
    // here is not missed.
    board->next.wait(lock, [&] { return board->nextStep != Board::Next::Wait; });
    if (board->nextStep != Board::Next::Cancel) return;
    // SendCancel locks the same mutex, which would deadlock if it were still held here.
    lock.unlock();
    SendCancel(board, index, address, options, &client);
}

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

// Goes by the order of the calls, not of time: if the first host answered non-zero and the second
// failed, the result is Timeout, even if the failure came first. Hosts still waiting are no
// obstacle, so none does not mean that the backup may go on.
std::optional<Ending> Obstacle(const Board& board) {
    for (const HostCall& call : board.calls) {
        if (call.state == HostCall::State::Failed) {
            return Ending{Result::Unreachable, call.target.label + " could not be asked: " + call.error};
        }
        if (call.state == HostCall::State::Answered && call.answer.result != kResultClean) {
            return Ending{Result::Timeout, call.target.label + " answered " + DescribeResult(call.answer.result) +
                                               ": application functions were still running when it stopped waiting"};
        }
    }
    return std::nullopt;
}

// Failed and NotAsked count as done too, so true says only that nobody is waited for; whether the
// answers were good is for Obstacle to tell.
bool AllAnswered(const Board& board) {
    return std::all_of(board.calls.begin(), board.calls.end(),
                       [](const HostCall& call) { return call.state != HostCall::State::Waiting; });
}

dbbackup::Status ProbeHosts(const BackupSettings& settings, Board& board, const std::atomic<bool>& interrupted,
                            std::size_t& stillRunning) {
    const Clock::time_point deadline = Clock::now() + kProbeLimit;
    // Shared with the probes, which may outlive this call.
    auto problems = std::make_shared<std::vector<std::string>>(settings.hosts.size());
    // Hosts and options are copied because a probe may outlive the caller's settings. Each probe
    // writes only its own slot, so problems needs no lock.
    auto probe = [problems, hosts = settings.hosts, options = settings.call, deadline](std::size_t i) {
        const HostTarget& host = hosts[i];
        std::string problem;
        for (const std::uint32_t code : {kCleanEnvCode, kCancelCleanEnvCode}) {
            // Both commands share one deadline: the second gets what the first left. The cast
            // rounds down, so 0.6 ms left becomes 0 and counts as too late.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                problem = "not checked within " + std::to_string(kProbeLimit.count() / 1000) + " s";
                break;
            }
            std::string detail;
            const Probe result = ProbeCommand(host.address, code, options, left, detail);
            if (result == Probe::Unreachable) {
                problem = WithAddress(host.address, detail);
            } else if (result != Probe::Registered) {
                problem = "does not serve command " + std::to_string(code) + " (" + detail + ")";
            }
            if (!problem.empty()) break;
        }
        (*problems)[i] = problem;
    };
    const PoolRun run = RunPool(settings.hosts.size(), kPoolThreads, deadline, interrupted, probe);
    stillRunning = run.stillRunning;
    if (run.stopped) return dbbackup::Status::Interrupted("interrupted before the announcement");
    dbbackup::Status first;
    std::lock_guard<std::mutex> lock(board.mutex);
    for (std::size_t i = 0; i < settings.hosts.size(); ++i) {
        // The slot of an unfinished probe must not be read, since its thread may be writing it at
        // this moment.
        const std::string problem = run.finished[i]
                                        ? (*problems)[i]
                                        : "not checked within " + std::to_string(kProbeLimit.count() / 1000) + " s";
        if (problem.empty()) continue;
        // Every host's problem goes on the board, though only the first is returned; the state
        // stays as it was.
        board.calls[i].error = problem;
        if (first.ok()) {
            first = dbbackup::Status::Unavailable(settings.hosts[i].label + " could not be asked: " + problem);
        }
    }
    return first;
}

}  // namespace road
}  // namespace ctl
