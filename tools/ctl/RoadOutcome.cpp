#include "tools/ctl/RoadOutcome.h"

#include "tools/ctl/BackupRun.h"

namespace ctl {
namespace road {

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

}  // namespace road
}  // namespace ctl
