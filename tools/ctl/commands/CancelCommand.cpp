/*
 * Asks one host to cancel and turns the status of that call into text or one JSON object, plus an
 * exit code. The definition declares the options and the runner reads them back by the same names,
 * so a renamed option has to change in both.
 */
#include "tools/ctl/commands/Commands.h"

#include <cstdio>
#include <string>

#include "tools/ctl/HostCalls.h"
#include "tools/ctl/commands/CommandHelpers.h"

namespace cli {

tools::CommandDef CancelDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "cancel";
    def.summary = "Ends the backup on one host (cancel-clean-environment).";
    def.options = {
        kOneSocketOption,
        WaitLimitOption("10"),
        kHostUidOption,
        kTlsCertOption,
        kTlsKeyOption,
        kTlsCaOption,
        kJsonOption,
    };
    def.exitCodes = {{ctl::kExitOk, "cancel sent"},
                     {ctl::kExitFailed, "the host could not be reached or answered an error"},
                     {ctl::kExitUsage, "bad arguments"}};
    AddOutputExitCode(def);
    def.example = "dbbackupctl cancel --socket /run/app/host1.sock";
    return def;
}

int Cancel(const tools::Args& args) {
    const std::string socket = args.Required("socket");
    // The help text's default, "10", is a literal in CancelDef and is not derived from
    // kQuickCallTimeout, so a change to either needs the other.
    const dbbackup::Status sent = ctl::CallCancel(socket, CallOptionsOf(args), WaitLimit(args, ctl::kQuickCallTimeout));
    if (!sent.ok()) return Fail(args, ctl::kExitFailed, "cancel on " + socket + " failed: " + sent.message());
    if (args.Has("json")) {
        PrintJson({{"ok", true}, {"exit_code", ctl::kExitOk}, {"socket", socket}, {"cancel", "sent"}});
    } else {
        std::printf("cancel sent to %s\n", socket.c_str());
    }
    return ctl::kExitOk;
}

}  // namespace cli
