#pragma once
// How a backup ended, and everything the report needs of it, gathered
// along the road.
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

}  // namespace road
}  // namespace ctl
