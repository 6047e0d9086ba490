#pragma once
// Child processes for the end-to-end tests: the real dbbackup-host and
// dbbackupctl, started with their own arguments and environment, their
// output captured in files.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/Eventually.h"

namespace e2e {

class Process {
public:
    // Starts program with args; stdout and stderr go to the given files
    // (created or truncated); an empty stdoutPath starts it with stdout
    // closed. env adds to or replaces variables of this
    // process's environment. Throws std::runtime_error when it cannot start.
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& stdoutPath,
            const std::string& stderrPath, const std::map<std::string, std::string>& env = {});
    // Kills the process if it still runs, and reaps it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return m_pid; }
    void Signal(int signal) const;

    // Waits for the process to end; returns its exit code, 128 + the signal
    // that ended it, or -1 if it is still running at the deadline (it is
    // left running).
    int Wait(std::chrono::milliseconds deadline);
    bool Running();

    const std::string& StdoutPath() const { return m_stdout; }
    const std::string& StderrPath() const { return m_stderr; }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
    std::string m_stdout;
    std::string m_stderr;
};

// The end-to-end tests' spelling of the shared wait (support/Eventually.h):
// the deadline first, and check asked every 50 ms, since it reads the
// programs' files or runs a program.
template <class Check>
bool Eventually(std::chrono::milliseconds deadline, Check check) {
    return dbftest::Eventually(check, deadline, std::chrono::milliseconds(50));
}

}  // namespace e2e
