#pragma once
// The metrics of a dbbackupctl run (backup, verify) in the Prometheus text
// exposition format, for node_exporter's textfile collector
// (--metrics-file PATH, usually DIR/NAME.prom in the collector's directory).
//
// Every series carries the label command="backup" or command="verify", so
// that both commands' files may sit in one collector directory. The series
// (all gauges, base units):
//
//   dbbackup_last_run_success                1 when the run succeeded (exit 0), else 0
//   dbbackup_last_run_exit_code              the run's exit code
//   dbbackup_last_run_info{result=...}       1, with the run's result word as a label
//   dbbackup_last_run_start_timestamp_seconds, dbbackup_last_run_end_timestamp_seconds
//   dbbackup_last_run_duration_seconds
//   dbbackup_last_success_timestamp_seconds  end of the last successful run: this one's,
//                                            or, after a failure, the value in the file
//                                            it replaces (absent when none succeeded yet)
//   dbbackup_hold_seconds                    backup: how long the hosts were held
//                                            (clean answer to release), when they were
//   dbbackup_backup_size_bytes               the backup's size on disk (a file, or the
//                                            regular files under a directory), when it exists
//   dbbackup_host_wait_seconds{host=...}     backup: each asked host's wait for its answer
//   dbbackup_host_clean{host=...}            backup: 1 when the host answered clean (0)
//   dbbackup_host_answer_code{host=...}      backup: the host's answer, when it gave one
//
// Label values are escaped as the format asks (backslash, double quote,
// line feed), after every byte that is not UTF-8 is replaced by U+FFFD.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ctl {

struct MetricsRun {
    std::string command;  // "backup" or "verify"
    int exitCode = 0;
    std::string result;          // "ok", "timeout", "failed", ...
    double startSeconds = 0;     // Unix time, seconds
    double endSeconds = 0;       // Unix time, seconds
    double durationSeconds = 0;  // measured on a monotonic clock
    // The backup's --json report (BackupRun.h), or null when there is none
    // (verify, or a backup that ended before the road ran).
    nlohmann::json report;
    std::optional<std::uint64_t> sizeBytes;
};

// The escaped text of a label value (without the quotes).
std::string EscapeLabelValue(const std::string& value);

// The file's text for the run; lastSuccess is the end time of the last
// successful run before it, used when this run failed.
std::string FormatMetrics(const MetricsRun& run, std::optional<double> lastSuccess);

// The last-success time of the command in the text of an earlier metrics
// file, when it holds one.
std::optional<double> LastSuccessIn(const std::string& text, const std::string& command);

// The size on disk of a backup: a regular file's size, or the sum of the
// regular files under a directory (symbolic links not followed); nothing
// when the path does not exist or cannot be read.
std::optional<std::uint64_t> BackupSize(const std::string& path);

// Writes the run's metrics to path atomically: a new temporary file in the
// same directory (created exclusively, mode 0644 so the collector can read
// it), written, fsynced, renamed over path, the directory fsynced. The
// last-success time is read from the file at path first. Returns an empty
// string, or why the file could not be written (then path is untouched and
// no temporary is left).
std::string WriteMetricsFile(const std::string& path, const MetricsRun& run);

}  // namespace ctl
