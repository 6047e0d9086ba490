#pragma once
// dbbackupctl's exit codes: one table for every command. Each command uses
// some of them; its --help and man page (EXIT STATUS) list those, each with
// what it means for that command.
#include "tools/common/Args.h"
#include "tools/common/Output.h"

namespace ctl {

// Done as asked (for the program itself: help, version or completion script
// shown).
constexpr int kExitOk = 0;
// Not done: a host answered otherwise, did not answer or could not be asked;
// a check disagreed; a database or repository could not be read or changed.
constexpr int kExitFailed = 1;
// Bad arguments, or a check before anything was done failed: nothing
// happened.
constexpr int kExitUsage = tools::kUsageExitCode;
static_assert(kExitUsage == 2, "the usage error is documented as 2");
// backup: every host was clean, but the copy failed, failed its checks or its
// manifest was not written.
constexpr int kExitCopyFailed = 3;
// Another backup's announcement is live, or another writer holds the
// repository's lock: nothing was announced, sent or removed.
constexpr int kExitBusy = 4;
// backup: the backup is at --out and verified, but the announcement could not
// be cleared or cancel not sent to every host.
constexpr int kExitNotReleased = 5;
// backup: the hold may have lapsed (the clock came too near the end of the
// hold, or the announcement was cleared or replaced): no backup.
constexpr int kExitLapsed = 6;
// The work is done, but its output could not be written (stdout full or
// closed).
constexpr int kExitOutputNotWritten = tools::kOutputNotWrittenExitCode;
static_assert(kExitOutputNotWritten == 7, "output not written is documented as 7");
// Interrupted by SIGINT or SIGTERM: 128 + SIGINT, as a shell reports Ctrl-C.
constexpr int kExitInterrupted = 130;

}  // namespace ctl
