/*
 * Asks one host for a clean environment and reports what it answered. The runner first works out
 * how long to wait, then connects, then makes the call on that same connected client. A connection
 * or call that fails ends in Fail, while an answer that is not clean is still printed as a normal
 * answer but gives the failing exit code.
 */
#include "tools/ctl/commands/Commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "tools/common/Environment.h"
#include "tools/ctl/BackupRun.h"
#include "tools/ctl/HostCalls.h"
#include "tools/ctl/commands/CommandHelpers.h"

namespace cli {

tools::CommandDef CleanEnvDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "clean-env";
    def.summary =
        "Asks one host for a clean environment and prints its answer (process id,\n"
        "process handle, result). The host answers once no unsuspended application\n"
        "function runs, or with the time-out 1207888202. --wait-limit defaults to 600\n"
        "plus one poll period of the hosts and one 3 s step.";
    def.options = {
        kOneSocketOption,
        WaitLimitOption("see above"),
        kHostUidOption,
        kTlsCertOption,
        kTlsKeyOption,
        kTlsCaOption,
        kJsonOption,
    };
    def.exitCodes = {{ctl::kExitOk, "the host is clean"},
                     {ctl::kExitFailed, "it answered otherwise, or could not be asked"},
                     {ctl::kExitUsage, "bad arguments"}};
    AddOutputExitCode(def);
    def.example = "dbbackupctl clean-env --socket /run/app/host1.sock --wait-limit 60";
    return def;
}

int CleanEnv(const tools::Args& args) {
    const std::string socket = args.Required("socket");
    // The default wait is computed at run time from the environment, which is why the option's
    // help refers to the summary instead of giving one number.
    const ctl::HoldLimits limits = ctl::ComputeHoldLimits(tools::PeriodUnitFromEnvironment());
    const std::chrono::milliseconds limit = WaitLimit(args, std::chrono::seconds(limits.giveUpClock));
    ovexctl::ControlClient client;
    // Connecting gets the shorter of the two limits: a small --wait-limit shortens it, a large one
    // does not stretch it. The call that follows is given the whole limit again, not what
    // connecting left of it.
    const dbbackup::Status connected =
        ctl::ConnectHost(client, socket, CallOptionsOf(args), std::min(limit, ctl::kQuickCallTimeout));
    // Wrapping a failed connection's status as a Result lets the one check below handle both
    // failures, and keeps CallCleanEnv from running on a client that did not connect.
    const dbbackup::Result<ctl::CleanEnvAnswer> called =
        connected.ok() ? ctl::CallCleanEnv(client, limit) : dbbackup::Result<ctl::CleanEnvAnswer>(connected);
    if (!called.ok()) {
        return Fail(args, ctl::kExitFailed, "clean-environment on " + socket + " failed: " + called.status().message());
    }
    const ctl::CleanEnvAnswer& answer = *called;
    const int code = answer.result == ctl::kResultClean ? ctl::kExitOk : ctl::kExitFailed;
    if (args.Has("json")) {
        PrintJson({{"ok", code == ctl::kExitOk},
                   {"exit_code", code},
                   {"socket", socket},
                   {"proc_id", answer.procId},
                   {"proc_handle", answer.procHandle},
                   {"result", answer.result},
                   {"result_text", ctl::DescribeResult(answer.result)}});
    } else {
        std::printf("proc id %lld, proc handle %lld, result %s\n", static_cast<long long>(answer.procId),
                    static_cast<long long>(answer.procHandle), ctl::DescribeResult(answer.result).c_str());
    }
    return code;
}

}  // namespace cli
