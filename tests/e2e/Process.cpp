/*
 * Starts a child with posix_spawn, giving it a merged environment and output files, and collects
 * how it ended. Running() is the polling step: it asks waitpid without blocking and records the
 * status once the child is gone. Wait() repeats it until the deadline and decodes that status.
 * After m_reaped is set the pid may belong to another process, so nothing signals or waits for it
 * again.
 */
#include "e2e/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace e2e {

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& stdoutPath,
                 const std::string& stderrPath, const std::map<std::string, std::string>& env)
    : m_stdout(stdoutPath), m_stderr(stderrPath) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Splits at the first '=', since a value may contain more of them; an entry without one is
        // dropped.
        const char* eq = std::strchr(*entry, '=');
        if (eq != nullptr) merged[std::string(*entry, static_cast<std::size_t>(eq - *entry))] = eq + 1;
    }
    // Applied after the inherited variables, so that env wins where both set a name.
    for (const auto& item : env) merged[item.first] = item.second;
    std::vector<std::string> envStrings;
    for (const auto& item : merged) envStrings.push_back(item.first + "=" + item.second);
    std::vector<char*> envp;
    // These pointers lead into envStrings, which must not grow or go away before the spawn.
    for (std::string& s : envStrings) envp.push_back(&s[0]);
    envp.push_back(nullptr);

    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings) argv.push_back(&s[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdoutPath.empty()) {
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The child starts with no signal blocked and default dispositions, so
    // SIGINT and SIGTERM reach it as they would from a terminal.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&m_pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

Process::~Process() {
    // SIGKILL cannot be caught, so even a child that ignores SIGTERM ends here, and waitpid leaves
    // no zombie.
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
    }
}

void Process::Signal(int signal) const {
    if (!m_reaped) ::kill(m_pid, signal);
}

bool Process::Running() {
    if (m_reaped) return false;
    // Returns 0 while the child still runs, which leaves m_reaped false.
    const pid_t done = ::waitpid(m_pid, &m_status, WNOHANG);
    if (done == m_pid) m_reaped = true;
    return !m_reaped;
}

int Process::Wait(std::chrono::milliseconds deadline) {
    if (!Eventually(deadline, [this] { return !Running(); })) return -1;
    if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
    // A child ended by SIGKILL (9) gives 137, as in a shell.
    if (WIFSIGNALED(m_status)) return 128 + WTERMSIG(m_status);
    return -1;
}

}  // namespace e2e
