#pragma once
// What the tools write on their standard streams, and what happens when it
// cannot be written.
//
// A command whose output (a report, a status, a verify result) could not be
// written, because stdout is full (/dev/full) or closed, has not done what
// its caller asked for, even when its own work succeeded: it exits with
// kOutputNotWrittenExitCode instead of 0, after that work is settled and
// without undoing it (a backup that was taken stays where it is). A command
// that failed anyway keeps its own exit code; stderr says in both cases that
// the output was lost.
#include <cstdio>
#include <string>

namespace tools {

constexpr int kOutputNotWrittenExitCode = 7;
constexpr char kOutputNotWrittenText[] = "the output could not be written (stdout full or closed)";

// Makes sure descriptors 0, 1 and 2 are open before anything else is: a
// closed one gets /dev/null opened read-only in its place. So a file the
// program opens later (a database, a backup) never becomes its stdout or
// stderr, and a write to a closed stdout still fails (EBADF), as it would
// have.
void GuardStandardStreams();

// Flushes out and checks it for a write error (now or earlier). When there
// was one, tells err (what names the output: "the report") and returns
// kOutputNotWrittenExitCode in place of a code of 0, else code itself;
// the error is then cleared, so a second call changes nothing.
int SettleOutput(int code, std::FILE* out, std::FILE* err, const std::string& program, const std::string& what);

}  // namespace tools
