#pragma once
// Client programs of the database server (pg_basebackup, pg_verifybackup and
// the like) run as bounded, interruptible child processes that never outlive
// the controller.
//
// A run forks a small watcher process of our own, which starts the program
// in a process group of its own and stays its parent:
//
//  - the program gets its arguments as a vector (no shell), /dev/null as
//    stdin and one pipe as stdout and stderr, no other descriptor of the
//    controller, every signal at its default disposition and none blocked
//    (the controller ignores SIGPIPE, for one; an ignored signal would
//    survive exec), and the controller's environment less the variables
//    the caller leaves out, with the caller's own added;
//  - when the controller ends, however it ends (SIGKILL included), the
//    kernel tells the watcher (a parent-death signal, checked against the
//    race with an exit before it was set), and the watcher stops the
//    program's whole group: SIGTERM, then SIGKILL after a grace time. The
//    program's own helpers (pg_basebackup's WAL streamer, a fork that
//    outlives its parent) are in that group and end with it;
//  - the watcher ends only when the program has ended and its group is
//    empty, and exits with the program's exit code (128 + signal when a
//    signal ended it).
//
// The controller reads the output until it closes, then waits for the
// watcher, both under one time limit and the interrupt flag: a program that
// closes its output and goes on running is stopped at the limit like any
// other, and the run fails.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ctl {

struct ChildOptions {
    std::string program;            // an absolute path; not looked up on PATH
    std::vector<std::string> args;  // without the program itself
    // NAME=VALUE entries that replace or add to the controller's
    // environment (a password goes here, never into args).
    std::vector<std::string> extraEnv;
    // Variables of the controller's environment the program does not get:
    // a name, or a prefix when it ends in '*' ("PG*"). extraEnv's entries
    // are added all the same. A program that does not connect with the
    // controller's login gets ControllerLoginVariables() here.
    std::vector<std::string> dropEnv;
    // Called on the calling thread for every line of output (ended by '\n'
    // or '\r'; empty lines are skipped).
    std::function<void(const std::string&)> onLine;
    // Polled about every 100 ms; when it turns true the program is stopped.
    const std::atomic<bool>* interrupt = nullptr;
    // The program is stopped when it runs longer, output closed or not.
    std::chrono::milliseconds limit = std::chrono::hours(1);
};

struct ChildResult {
    bool ok = false;           // ran, was not stopped, and exited 0
    bool interrupted = false;  // stopped by the flag or by the limit
    int exitCode = -1;         // of the program; 128 + signal; -1 if it never ran
    std::string error;         // what went wrong, in words; the program's last lines of output
};

// The variables that can carry the controller's login or another secret of
// its own: every one that starts with PG (PGPASSWORD, PGPASSFILE, PGSSLKEY,
// PGSERVICEFILE and the rest of the client library's) or DBBACKUP (the
// database credentials, the credentials file, the TLS key). A server the
// controller starts, possibly as another user who could read its
// environment, is started without them; PATH, HOME, LANG, LC_*, TZ and the
// rest stay.
std::vector<std::string> ControllerLoginVariables();

// base (a NULL-ended NAME=VALUE array such as environ) without the
// variables drop names (see ChildOptions::dropEnv), then extra's entries,
// each replacing a variable of the same name.
std::vector<std::string> ChildEnvironment(const char* const* base, const std::vector<std::string>& drop,
                                          const std::vector<std::string>& extra);

// Runs the program as described above and returns once it and its group
// have ended. The calling thread must not end before it returns (the
// parent-death signal follows the thread that started the child). Never
// throws for a failed program.
ChildResult RunChild(const ChildOptions& options);

// In a child between fork and exec: every signal back to its default
// action and none blocked, so the program starts with none of the
// controller's signal setup. Async-signal-safe.
void ResetSignalsForExec();

}  // namespace ctl
