#pragma once
// The whole backup road, as the controller drives it:
//
//  1. announce the backup in the clock database;
//  2. send clean-environment to every host at once and wait for the answers,
//     showing which hosts answered and the time elapsed;
//  3. only when every host answered 0, copy the database and verify the copy;
//  4. clear the announcement, then send cancel-clean-environment to every
//     host, whatever happened before (a host that answered the time-out or
//     could not be reached, a failed copy, an interrupt);
//  5. print one line per host: process id, process handle, result, wait time.
//
// A host that answers anything but 0, or whose call fails, ends the wait for
// the others at once: the backup cannot be taken, and every further second
// keeps application functions of the other hosts suspended.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ctl {

struct HostTarget {
    std::string label;       // shown in the progress and the report
    std::string socketPath;  // the host's control socket
};

struct BackupSettings {
    std::string dbPath;       // the application database to copy
    std::string clockDbPath;  // where the announcement goes (usually dbPath)
    std::string outPath;      // the copy; must not exist
    std::vector<HostTarget> hosts;
    std::int64_t agoSeconds = 0;  // the announcement is dated this long ago
    std::chrono::milliseconds progressEvery{1000};
};

// Exit codes of the backup.
constexpr int kBackupTaken = 0;
// A host answered the time-out or could not be asked, or the announcement
// could not be cleared or cancel not sent everywhere.
constexpr int kBackupFailed = 1;
// Every host was clean, but the copy failed its checks.
constexpr int kBackupCopyFailed = 3;
constexpr int kBackupInterrupted = 130;

// Runs the road. The report goes to out, the progress to progress.
// interrupted may become true at any time (Ctrl-C): the wait or the copy
// stops, and the announcement is cleared and cancel sent all the same.
// Returns one of the exit codes above. Call threads of hosts that never
// answered may still be waiting when it returns (see abandonedCalls).
int RunBackup(const BackupSettings& settings, const std::atomic<bool>& interrupted, std::FILE* out,
              std::FILE* progress, std::size_t& abandonedCalls);

}  // namespace ctl
