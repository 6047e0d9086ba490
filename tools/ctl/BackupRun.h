#pragma once
// The whole backup road, as the controller drives it, phase by phase:
//
//  check      ask every host, without running anything, whether it is
//             reachable and serves both commands (and runs as the expected
//             user);
//  prepare    whatever the target takes before the clean point, with nobody
//             held (on PostgreSQL the base backup);
//  announce   announce the backup in the clock database under a backup id of
//             its own, unless another backup's announcement is live;
//  ask and    send clean-environment to every host at once and wait for the
//  wait       answers, showing which hosts answered and the time elapsed; the
//             wait ends a little after the hosts' own time-out (see
//             HoldLimits). After a time-out or a missing answer, the hosts
//             that were not clean are asked for their function listing while
//             the hold still stands, so that the report names the functions
//             that held them up (running and not suspended);
//  snapshot   only when every host answered 0 and the backup clock still
//             leaves the margin, fix the backup's consistent point (the
//             SQLite copy's read transaction reads once), then read the
//             clock again: the hosts are held for this only;
//  release    clear the announcement (only this backup's), then send
//             cancel-clean-environment to every host, whatever happened before
//             (a host that answered the time-out or could not be reached, a
//             failed snapshot, an interrupt);
//  copy       with the hosts writing again, copy exactly the snapshot,
//             bounded by an interrupt and --copy-limit only;
//  verify     check the copy, publish it at --out, then write its manifest
//             beside it (Manifest.h);
//  report     one line per host (process id, process handle, result, wait
//             time, cancel, and what held it up), or one JSON object.
//
// After the clean answers every step that concerns each host (the listing
// of the hosts that held the backup up, cancel) runs for all hosts at once,
// so that the hold does not grow with their number; cancel goes out over the
// connection each host answered on (a new one only when that is gone), so
// the release needs no new connection and no TLS handshake.
//
// A host that answers anything but 0, or whose call fails, ends the wait for
// the others at once: the backup cannot be taken, and every further second
// keeps application functions of the other hosts suspended.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/ctl/BackupTarget.h"
#include "tools/ctl/ExitCodes.h"
#include "tools/ctl/HoldCheck.h"
#include "tools/ctl/HostCalls.h"
#include "tools/ctl/Progress.h"

namespace ctl {

struct HostTarget {
    std::string label;    // shown in the progress and the report
    std::string address;  // the host's control address: a Unix socket path or tls://HOST:PORT
};

struct BackupSettings {
    std::string outPath;  // the copy; must not exist (the target checks, copies and publishes)
    std::vector<HostTarget> hosts;
    std::string backupId;         // written with the announcement
    std::int64_t agoSeconds = 0;  // the announcement is dated this long ago
    // The hosts' period unit (DBBACKUP_LOGTASK_PERIOD_UNIT_MS): how often
    // they read the backup clock.
    std::chrono::milliseconds hostPeriodUnit{1000};
    CallOptions call;
    bool json = false;  // one JSON object on out instead of the table
    // How the wait shows on the progress stream; Quiet also leaves out the
    // notes on the road's steps (the reason of a failure is still written).
    ProgressMode progressMode = ProgressMode::Lines;
    std::chrono::milliseconds progressEvery{1000};  // between two lines in Lines mode
    // --copy-limit: the most the copy may take from the snapshot on; none
    // when empty (the copy is bounded by an interrupt alone).
    std::optional<std::chrono::milliseconds> copyLimit;
    // When set, receives the report as the --json output has it, with or
    // without --json (for --metrics-file).
    nlohmann::json* report = nullptr;
};

// Runs the road on target (the database to copy and the one that holds the
// clock; see BackupTarget.h). The report goes to out, the progress to progress (shown as
// settings.progressMode says).
// interrupted may become true at any time (Ctrl-C): the wait, the snapshot
// or the copy stops, and the announcement is cleared and cancel sent all
// the same.
// Returns one of the exit codes of ExitCodes.h: kExitOk, kExitFailed,
// kExitCopyFailed, kExitBusy, kExitNotReleased, kExitLapsed or
// kExitInterrupted. Call threads of hosts that never answered, and cancels
// without their result in time, may still be running when it returns (see
// abandonedCalls); each ends by itself at its deadline. Every other thread
// it started has ended, so with abandonedCalls 0 the process may exit
// normally.
int RunBackup(const BackupSettings& settings, BackupTarget& target, const std::atomic<bool>& interrupted,
              std::FILE* out, std::FILE* progress, std::size_t& abandonedCalls);

}  // namespace ctl
