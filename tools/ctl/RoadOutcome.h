#pragma once
// How a backup ended, and everything the report needs of it, gathered
// along the road.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/ctl/BackupTarget.h"

namespace ctl {
namespace road {

// How the backup ended; each has its word in the JSON report.
enum class Result { Ok, Timeout, NoAnswer, Unreachable, Lapsed, Busy, CopyFailed, Interrupted, NotReleased };

const char* ResultWord(Result result);

int ExitCode(Result result);

// Why the road ended before its end: how the backup ended, and the reason
// in words.
struct Ending {
    Result result;
    std::string reason;
};

// Where one host's cancel stands after the release.
struct HostCancel {
    enum class State { NotSent, Sent, Failed };
    State state = State::NotSent;
    std::string why;  // NotSent: why it was not sent; Failed: the error
};

// The report's word for a host's cancel: "sent", or why not.
std::string CancelText(const HostCancel& cancel);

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
    dbbackup::Status clear;               // whether the announcement could be cleared
    AnnouncementState otherAnnouncement;  // what stood instead of ours at the release
    std::vector<HostCancel> cancel;       // per host
    std::size_t cancelled = 0;
};

}  // namespace road
}  // namespace ctl
