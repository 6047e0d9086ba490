#pragma once
// The threads that call the hosts for the road: one clean-environment call
// per host, which keeps its connection for the cancel, the cancels sent at
// the release, the checks before the announcement, and the board on which
// they report to the controller.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/ctl/BackupRun.h"
#include "tools/ctl/HostCalls.h"
#include "tools/ctl/HostListing.h"
#include "tools/ctl/RoadOutcome.h"

namespace ctl {
namespace road {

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
    // The call thread's call to the host has returned: from here on the
    // thread waits at most for the controller's next step on the board, and
    // sends cancel when it kept its connection.
    bool callReturned = false;
    // The cancel, once it was sent: ok when it arrived, else why not.
    std::optional<dbbackup::Status> cancel;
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

// An error of a call to the host at address, naming the address when the
// error does not already (a connect error does, a time-out does not).
std::string WithAddress(const std::string& address, const std::string& error);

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
void SendCancel(const std::shared_ptr<Board>& board, std::size_t index, const std::string& address,
                const CallOptions& options, ovexctl::ControlClient* client);

// One host's clean-environment call. A host that answered keeps its
// connection until the controller releases the hosts, so that cancel goes
// out at once over it, without a new connection (or TLS handshake) per
// host.
void RunCleanEnvCall(const std::shared_ptr<Board>& board, std::size_t index, std::string address,
                     CallOptions options, std::chrono::milliseconds timeout);

// "host1 answered 0, host2 waiting". Caller holds board.mutex.
std::string DescribeWait(const Board& board);

// Why the backup cannot be taken, or none while it still can. Caller holds
// board.mutex.
std::optional<Ending> Obstacle(const Board& board);

bool AllAnswered(const Board& board);

// How long the checks before the announcement may take, for all hosts
// together: one call's time-out.
constexpr std::chrono::milliseconds kProbeLimit = kQuickCallTimeout;

// Asks every host, without running anything, whether it serves both
// commands: all at once (HostPool.h), under one limit, until interrupted.
// Returns the first problem in words (in the hosts' order), or ok;
// stillRunning counts the probes that had not ended (each ends at the
// limit by itself).
dbbackup::Status ProbeHosts(const BackupSettings& settings, Board& board, const std::atomic<bool>& interrupted,
                            std::size_t& stillRunning);

}  // namespace road
}  // namespace ctl
