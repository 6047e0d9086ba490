// dbbackup-host: an example server process that takes part in coordinated
// database backups.
//
// It is built on the platform stand-ins and linked with libdbbackupframe, so
// the module's commands are registered by the time main runs. Worker threads
// run application functions that write units of rows into an SQLite
// application database under DBBackupGuard; the control socket serves the
// backup controller's commands through the task framework's dispatch.
//
// SIGINT or SIGTERM shuts it down: every function finishes the unit it is
// writing, functions waiting in Suspend end without writing, the control
// socket goes away, and the trace is flushed.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/Args.h"
#include "tools/common/Completion.h"
#include "tools/common/Output.h"
#include "tools/host/Host.h"
#include "tools/host/HostCommand.h"
#include "tools/host/HostConfig.h"

int main(int argc, char** argv) {
    // A closed stderr never becomes the database or the socket.
    tools::GuardStandardStreams();
    // The stop signals are taken by sigtimedwait in main only; every thread
    // started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const tools::CommandDef def = host::HostDef();
    int exitCode = 0;
    const std::optional<tools::Args> args =
        tools::ParseCommandLine(def, std::vector<std::string>(argv + 1, argv + argc), stdout, stderr, exitCode);
    if (!args) return exitCode;
    if (args->Has("bash-completion")) {
        std::fputs(tools::FormatBashCompletion(def, {}).c_str(), stdout);
        return 0;
    }
    host::HostConfig config;
    try {
        config = host::ConfigOf(*args);
    } catch (const tools::UsageError& e) {
        return tools::ReportUsageError(def, e, stderr);
    }

    host::Host host(config);
    const int failed = host.StartServing();
    if (failed != 0) return failed;
    host.ShutDown(host.RunUntilStopped(stopSignals));
    return 0;
}
