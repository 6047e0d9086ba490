// The child runner: the limit and the interrupt hold until the program has
// ended (not only until it closes its output), the program's helpers end
// with it, nothing of the controller's signal setup or descriptors reaches
// the program, the variables a caller leaves out do not reach it either,
// and the program ends when the controller is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/ScratchDir.h"
#include "tools/ctl/ChildProcess.h"

// Starts real programs through ctl::RunChild and looks at what they saw and what is left of them.
// Scripts write the pids of their processes to a file in a scratch directory, and the tests look
// those pids up in /proc to tell whether they still run. Output comes back line by line through
// the onLine callback, the outcome in ctl::ChildResult. Some tests change the signal setup or
// environment of the test process itself, so they put it back before an assertion can end them
// early.
extern char** environ;

namespace {

using testsupport::ReadWholeFile;
using testsupport::ScratchDir;

// Gone: no such process, or one that only waits to be reaped.
bool Gone(pid_t pid) {
    // The line reads "pid (command) state ...", where the state is one letter and Z marks a
    // process that has ended but is not reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name may hold a ')' itself, so the last one counts: in "42 (a) b) Z 1" the state
    // is two characters after the second ')'.
    const std::string::size_type paren = line.rfind(')');
    return paren == std::string::npos || line.compare(paren + 2, 1, "Z") == 0;
}

// A missing file gives an empty list, so callers can poll before the script has written it.
std::vector<pid_t> PidsIn(const std::string& path) {
    std::vector<pid_t> pids;
    std::ifstream in(path);
    for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

ctl::ChildOptions Shell(const std::string& script) {
    ctl::ChildOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    // Bounds a script that hangs; tests of the limit itself set a shorter one.
    options.limit = std::chrono::seconds(60);
    return options;
}

struct EndCase {
    const char* name;
    std::string script;  // {dir} is the scratch directory
    std::chrono::milliseconds limit;
    bool interruptOnceStarted;  // the flag turns true once {dir}/started exists
    bool ok;
    // True when the run was cut short, by the time limit as well as by the flag.
    bool interrupted;
    // The program's own code, or 128 plus the number of the signal that ended it: 137 for SIGKILL
    // (9), 143 for SIGTERM (15).
    int exitCode;
    // A part of the error text; the empty string is found in any text and so checks nothing.
    const char* errorHas;
};

TEST(ChildRunner, EndsAsTheProgramDoesWithinTheLimitAndTheFlag) {
    // Still a limit, but far beyond what these scripts need, so reaching it means a failure.
    const std::chrono::milliseconds noLimit = std::chrono::seconds(60);
    const std::chrono::milliseconds shortLimit(300);
    // Each script writes the pids of everything it starts to {dir}/pids;
    // every one of them must be gone when the run returns.
    const std::vector<EndCase> cases = {
        {"exits 0", "echo $$ > {dir}/pids; echo done", noLimit, false, true, false, 0, ""},
        {"exits 3 after a line", "echo $$ > {dir}/pids; echo 'the reason'; exit 3", noLimit, false, false, false, 3,
         "the reason"},
        {"killed by a signal", "echo $$ > {dir}/pids; kill -9 $$", noLimit, false, false, false, 128 + SIGKILL,
         "exit code 137"},
        {"closes its output, then runs past the limit",
         "echo $$ > {dir}/pids; exec >/dev/null 2>&1; exec sleep 300", shortLimit, false, false, true, 128 + SIGTERM,
         "time limit"},
        {"closes its output, then is interrupted",
         "echo $$ > {dir}/pids; exec >/dev/null 2>&1; touch {dir}/started; exec sleep 300", noLimit, true, false, true,
         128 + SIGTERM, "interrupted"},
        {"ends while a helper it started runs on",
         "echo $$ > {dir}/pids; sleep 300 >/dev/null 2>&1 & echo $! >> {dir}/pids; exit 0", noLimit, false, true,
         false, 0, ""},
        {"a helper that ignores SIGTERM holds the output past the limit",
         "echo $$ > {dir}/pids; (trap '' TERM; exec sleep 300) & echo $! >> {dir}/pids; wait", shortLimit, false,
         false, true, 128 + SIGTERM, "time limit"},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string script = c.script;
        // Scripts name {dir} more than once, so the search repeats until none is left.
        for (std::string::size_type at; (at = script.find("{dir}")) != std::string::npos;) {
            script.replace(at, 5, dir.Path());
        }
        ctl::ChildOptions options = Shell(script);
        options.limit = c.limit;
        // Written by the interrupter thread while RunChild reads it through the pointer in
        // options, hence atomic.
        std::atomic<bool> interrupt{false};
        options.interrupt = &interrupt;
        std::vector<std::string> lines;
        options.onLine = [&lines](const std::string& line) { lines.push_back(line); };
        std::thread interrupter;
        if (c.interruptOnceStarted) {
            interrupter = std::thread([&] {
                // The script touches the file after it has redirected its output, so the flag
                // turns while the program runs on with its output closed. The result of the wait
                // is not used: the flag is set either way and the run does not sit out its limit.
                dbftest::Eventually([&] { return ::access(dir.File("started").c_str(), F_OK) == 0; });
                interrupt = true;
            });
        }
        const ctl::ChildResult run = ctl::RunChild(options);
        // The thread holds references to interrupt and dir, and destroying a std::thread that is
        // still joinable would terminate the test program.
        if (interrupter.joinable()) interrupter.join();
        EXPECT_EQ(run.ok, c.ok) << run.error;
        EXPECT_EQ(run.interrupted, c.interrupted) << run.error;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.error;
        EXPECT_NE(run.error.find(c.errorHas), std::string::npos) << run.error;
        const std::vector<pid_t> pids = PidsIn(dir.File("pids"));
        // With no pids the loop below would pass without checking anything.
        EXPECT_FALSE(pids.empty());
        // Checked once, without waiting, because the processes have to be gone by the time
        // RunChild returns.
        for (const pid_t pid : pids) EXPECT_TRUE(Gone(pid)) << "pid " << pid << " still runs";
    }
}

TEST(ChildRunner, ProgramThatCannotRunFailsWithoutHanging) {
    ctl::ChildOptions options;
    options.program = "/nonexistent/program";
    const ctl::ChildResult run = ctl::RunChild(options);
    EXPECT_FALSE(run.ok);
    // 127 is also what a shell returns for a command it cannot find.
    EXPECT_EQ(run.exitCode, 127);
    EXPECT_NE(run.error.find("cannot execute /nonexistent/program"), std::string::npos) << run.error;
}

// The controller ignores SIGPIPE and may block signals or hold descriptors
// without close-on-exec: none of it reaches the program, which gets plain
// signals, /dev/null as its input and only the environment it was given.
TEST(ChildRunner, ProgramInheritsNoSignalSetupAndNoDescriptors) {
    ScratchDir dir;
    struct sigaction ignore {};
    struct sigaction oldPipe {};
    struct sigaction oldUsr1 {};
    // An ignored signal stays ignored across exec, and so does a blocked one stay blocked, while a
    // handler would be reset by exec itself. That makes SIG_IGN the setting that can reach the
    // program.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    ASSERT_EQ(sigaction(SIGUSR1, &ignore, &oldUsr1), 0);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, nullptr), 0);
    const int leaked = ::open(dir.File("leak").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
    // Numbers 0 to 2 are the program's own standard streams, where a leaked descriptor could not
    // be told from a proper one.
    ASSERT_GE(leaked, 3);
    setenv("DBB_CHILD_TEST", "from-controller", 1);

    const std::string fd = std::to_string(leaked);
    // The shell looks at its own descriptors through $$. The final exec turns that same process
    // into grep, which keeps the signal setup the shell was given and reads it from its own status
    // file. With /dev/null as input, read meets the end at once and the script prints stdin-empty.
    ctl::ChildOptions options = Shell("if [ -e /proc/$$/fd/" + fd + " ]; then echo fd-open; else echo fd-closed; fi; "
                                      "echo \"env=$DBB_CHILD_TEST\"; "
                                      "if read line; then echo stdin-data; else echo stdin-empty; fi; "
                                      "exec grep -E '^Sig(Ign|Blk):' /proc/self/status");
    // The same name is set in this process to another value, so the output shows which of the two
    // wins.
    options.extraEnv = {"DBB_CHILD_TEST=given"};
    std::vector<std::string> lines;
    options.onLine = [&lines](const std::string& line) { lines.push_back(line); };
    const ctl::ChildResult run = ctl::RunChild(options);

    ::close(leaked);
    // Undone before the assertions, because a failed ASSERT returns at once and would leave later
    // tests with this setup.
    pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGUSR1, &oldUsr1, nullptr);
    unsetenv("DBB_CHILD_TEST");

    ASSERT_TRUE(run.ok) << run.error;
    const std::vector<std::string> expected = {"fd-closed", "env=given", "stdin-empty",
                                               "SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"};
    EXPECT_EQ(lines, expected);
}

// Which of the controller's variables a program gets: a name leaves out
// that variable only, a prefix every one that starts with it, and the
// caller's own entries come last, replacing the controller's.
TEST(ChildRunner, EnvironmentLeavesOutTheNamedVariablesAndAddsTheGivenOnes) {
    // Laid out like environ, with a null pointer at the end. PG, PGX, PGXY and XPGPASSWORD are
    // near misses that tell a whole-name match from a prefix match and from a match in mid-name.
    const char* const base[] = {"PATH=/usr/bin", "PGPASSWORD=secret", "PGPASSFILE=/root/.pgpass", "PG=bare",
                                "PGX=1", "PGXY=2", "DBBACKUP_DB_PASSWORD_SHOP=secret", "DBBACKUPCTL_TLS_KEY=/k.pem",
                                "LANG=C.UTF-8", "LC_ALL=C", "TZ=UTC", "HOME=/root", "XPGPASSWORD=kept", nullptr};
    struct Case {
        const char* name;
        // An entry ending in * is a prefix; without it the whole name has to match. PG* takes out
        // PG and PGXY but not XPGPASSWORD, while PGX leaves PGXY in.
        std::vector<std::string> drop;
        std::vector<std::string> extra;
        // Order matters in the comparison: variables that stay keep their order in base, and the
        // given ones follow. A replaced TZ therefore moves from its old place to the end.
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing left out",
         {},
         {},
         {"PATH=/usr/bin", "PGPASSWORD=secret", "PGPASSFILE=/root/.pgpass", "PG=bare", "PGX=1", "PGXY=2",
          "DBBACKUP_DB_PASSWORD_SHOP=secret", "DBBACKUPCTL_TLS_KEY=/k.pem", "LANG=C.UTF-8", "LC_ALL=C", "TZ=UTC",
          "HOME=/root", "XPGPASSWORD=kept"}},
        {"the controller's login",
         ctl::ControllerLoginVariables(),
         {},
         {"PATH=/usr/bin", "LANG=C.UTF-8", "LC_ALL=C", "TZ=UTC", "HOME=/root", "XPGPASSWORD=kept"}},
        {"a name is not a prefix",
         {"PGX", "LANG"},
         {},
         {"PATH=/usr/bin", "PGPASSWORD=secret", "PGPASSFILE=/root/.pgpass", "PG=bare", "PGXY=2",
          "DBBACKUP_DB_PASSWORD_SHOP=secret", "DBBACKUPCTL_TLS_KEY=/k.pem", "LC_ALL=C", "TZ=UTC", "HOME=/root",
          "XPGPASSWORD=kept"}},
        {"given entries replace and are added even when left out",
         {"PG*", "DBBACKUP*", "LC_*"},
         {"PGPASSWORD=given", "TZ=Europe/Berlin", "NEW=1"},
         {"PATH=/usr/bin", "LANG=C.UTF-8", "HOME=/root", "XPGPASSWORD=kept", "PGPASSWORD=given",
          "TZ=Europe/Berlin", "NEW=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctl::ChildEnvironment(base, c.drop, c.extra), c.expected);
    }
}

// A program started without the controller's login sees none of the
// controller's secrets, and still what it needs to run; one started
// without dropEnv (the client programs that log in with it) sees them.
TEST(ChildRunner, ProgramStartedWithoutTheLoginSeesNoSecretOfTheController) {
    const std::vector<std::pair<std::string, std::string>> controller = {
        {"PGPASSWORD", "pw-of-the-controller"},
        {"PGPASSFILE", "/nonexistent/pgpass-of-the-controller"},
        {"DBBACKUP_DB_PASSWORD_SHOP", "db-pw-of-the-controller"},
        {"DBBACKUPCTL_TLS_KEY", "/nonexistent/key-of-the-controller.pem"},
        {"DBB_CHILD_KEPT", "kept"},
    };
    // Set in the test process itself, since that is the environment RunChild starts from.
    for (const auto& variable : controller) setenv(variable.first.c_str(), variable.second.c_str(), 1);
    auto run = [](bool withoutLogin) {
        ctl::ChildOptions options;
        // Prints the environment it received, one variable per line, so the collected lines are
        // what the program saw.
        options.program = "/usr/bin/env";
        options.limit = std::chrono::seconds(60);
        if (withoutLogin) options.dropEnv = ctl::ControllerLoginVariables();
        std::vector<std::string> lines;
        options.onLine = [&lines](const std::string& line) { lines.push_back(line); };
        const ctl::ChildResult result = ctl::RunChild(options);
        EXPECT_TRUE(result.ok) << result.error;
        return lines;
    };
    const std::vector<std::string> without = run(true);
    const std::vector<std::string> with = run(false);
    // Removed after both runs and before the checks, so that later tests do not inherit them.
    for (const auto& variable : controller) unsetenv(variable.first.c_str());

    auto has = [](const std::vector<std::string>& lines, const std::string& text) {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    };
    auto named = [](const std::vector<std::string>& lines, const std::string& prefix) {
        for (const std::string& line : lines) {
            if (line.compare(0, prefix.size(), prefix) == 0) return true;
        }
        return false;
    };
    // The four login values share this text, so one search covers them under whatever name they
    // might appear.
    EXPECT_FALSE(has(without, "of-the-controller"));
    // Shows that the search does find the values when they are passed on; otherwise the check
    // before it could pass for the wrong reason.
    EXPECT_TRUE(has(with, "of-the-controller"));
    for (const char* prefix : {"PG", "DBBACKUP"}) {
        // Looks at names as well, which would also catch a login variable with some other value.
        EXPECT_FALSE(named(without, prefix)) << prefix;
        EXPECT_TRUE(named(with, prefix)) << prefix;
    }
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    for (const std::vector<std::string>* lines : {&without, &with}) {
        EXPECT_TRUE(named(*lines, "DBB_CHILD_KEPT=kept"));
        EXPECT_TRUE(named(*lines, "PATH=" + std::string(path)));
    }
}

// A controller that dies (SIGKILL: nothing of its own runs) takes the
// program and the helpers the program started with it.
TEST(ChildRunner, KilledControllerTakesTheProgramAndItsHelpersWithIt) {
    ScratchDir dir;
    const std::string pids = dir.File("pids");
    // The pids go to a .new file that is renamed when both are in it. A rename is atomic, so the
    // poll below sees no file or the full list, not half a number.
    const std::string script = "echo $$ > " + pids + ".new; sleep 300 >/dev/null 2>&1 & echo $! >> " + pids +
                               ".new; mv " + pids + ".new " + pids + "; wait";
    std::vector<std::string> args = {CHILD_RUNNER_HELPER, "/bin/sh", "-c", script};
    std::vector<char*> argv;
    // posix_spawn takes non-const pointers; these point into the strings of args, which has to
    // stay unchanged until the spawn.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t controller = 0;
    ASSERT_EQ(posix_spawn(&controller, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(dbftest::Eventually([&] { return PidsIn(pids).size() == 2; })) << ReadWholeFile(pids);
    const std::vector<pid_t> started = PidsIn(pids);
    // Both have to be running before the kill, or finding them gone afterwards would prove
    // nothing.
    for (const pid_t pid : started) ASSERT_FALSE(Gone(pid));

    ASSERT_EQ(::kill(controller, SIGKILL), 0);
    int status = 0;
    // Reaps the helper, which is a child of this process.
    ASSERT_EQ(::waitpid(controller, &status, 0), controller);
    for (const pid_t pid : started) {
        // Polled, unlike after a normal run, because no RunChild is left to wait for these
        // processes and they may end a moment after the controller.
        EXPECT_TRUE(dbftest::Eventually([&] { return Gone(pid); })) << "pid " << pid << " outlived the controller";
    }
}

}  // namespace
