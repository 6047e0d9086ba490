/*
 * Maps how a backup ended to its word in the report and to an exit code, and the state of a host's
 * cancel to its text.
 */
#include "tools/ctl/RoadOutcome.h"

#include "tools/ctl/BackupRun.h"

namespace ctl {
namespace road {

std::string CancelText(const HostCancel& cancel) {
    // NotSent and Failed both give why.
    return cancel.state == HostCancel::State::Sent ? std::string("sent") : cancel.why;
}

const char* ResultWord(Result result) {
    // There is no default case, so a compiler can warn when a new Result lacks its word;
    // NotReleased leaves the switch for the final return.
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
            return kExitOk;
        // Three endings share one exit code; ResultWord still tells them apart.
        case Result::Timeout:
        case Result::NoAnswer:
        case Result::Unreachable:
            return kExitFailed;
        case Result::Lapsed:
            return kExitLapsed;
        case Result::Busy:
            return kExitBusy;
        case Result::CopyFailed:
            return kExitCopyFailed;
        case Result::Interrupted:
            return kExitInterrupted;
        case Result::NotReleased:
            break;
    }
    return kExitNotReleased;
}

}  // namespace road
}  // namespace ctl
