// dbbackupctl: the backup controller.
//
// backup runs the whole road (see BackupRun.h); status and verify look at
// the hosts and at a backup; the others are the road's single steps, for
// trying things out by hand. Each command is one CommandDef (its options,
// exit codes and example, which make its --help and the man page) and one
// function that runs it with the parsed arguments.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/Args.h"
#include "tools/common/Completion.h"
#include "tools/common/Output.h"
#include "tools/common/Version.h"
#include "tools/ctl/ExitCodes.h"
#include "tools/ctl/commands/CommandHelpers.h"
#include "tools/ctl/commands/Commands.h"
#include "tools/ctl/commands/RepositoryCommands.h"

namespace cli {
namespace {

extern "C" void OnStopSignal(int) {
    g_interrupted.store(true);
}

// For the commands that hold nothing and have nothing to undo: an interrupt
// ends them at once, wherever they are.
extern "C" void OnStopSignalExit(int) {
    ::_exit(ctl::kExitInterrupted);
}

void HandleStopSignals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

const tools::OptionDef kBashCompletionOption{"bash-completion", 0, "",
                                             "print the bash completion script and exit"};

struct Command {
    tools::CommandDef (*def)();
    int (*run)(const tools::Args&);
    // The command looks at g_interrupted in every phase and ends with 130
    // itself (after releasing what it holds); the others end at once.
    bool endsItselfOnStop;
};

// In the order of the help.
const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {BackupDef, Backup, true},  {StatusDef, Status, true},      {VerifyDef, Verify, false},
        {RestoreDef, Restore, true},
        {AnnounceDef, Announce, false}, {ClearDef, Clear, false}, {CleanEnvDef, CleanEnv, false},
        {CancelDef, Cancel, false},     {ctl::ListDef, ctl::List, false}, {ctl::ForgetDef, ctl::Forget, false},
    };
    return commands;
}

tools::CommandDef ProgramDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.positionals = {"COMMAND", "[OPTIONS]"};
    def.summary =
        "The controller of coordinated database backups: it talks to the hosts only\n"
        "through their control sockets.\n"
        "\n"
        "commands:\n"
        "  backup      the whole backup road across the hosts\n"
        "  status      the hosts (reachable, commands served, running and suspended\n"
        "              functions), the backup clock and the announcement\n"
        "  verify      check a backup against its manifest\n"
        "  restore     restore a backup or an entry of a repository to a new file or\n"
        "              data directory\n"
        "  announce    announce a backup by hand\n"
        "  clear       clear the announcement, whoever made it\n"
        "  clean-env   ask one host for a clean environment\n"
        "  cancel      end the backup on one host\n"
        "  list        the entries of a repository of backups\n"
        "  forget      remove the entries of a repository that no retention rule keeps\n"
        "\n"
        "'dbbackupctl COMMAND --help' tells a command's options, exit codes and an\n"
        "example.\n"
        "\n"
        "Every command takes --json (-j): one JSON object on stdout, with exit_code\n"
        "in it (list and verify --repo: an array of objects, one per entry). A usage\n"
        "error or a failure of a command given --json prints one object too:\n"
        "{\"ok\": false, \"exit_code\": N, \"error\": \"...\"}, the error also on stderr.\n"
        "--help, --version and --bash-completion print their text, --json or not.";
    def.environment = {
        {"DBBACKUPCTL_HOSTS", "the hosts file without --socket and --hosts"},
        {"DBBACKUPCTL_TLS_CERT", "own certificate when no --tls-cert is given"},
        {"DBBACKUPCTL_TLS_KEY", "its key when no --tls-key is given"},
        {"DBBACKUPCTL_TLS_CA", "CA of the hosts when no --tls-ca is given"},
        {"DBBACKUP_LOGTASK_PERIOD_UNIT_MS", "the hosts' poll period unit, ms (default 1000)"},
        {"DBBACKUP_CREDENTIALS_FILE", "PostgreSQL logins, database:user:password lines"},
        {"PGPASSWORD, PGPASSFILE", "PostgreSQL passwords, as libpq reads them"},
        {"PATH", "searched for pg_basebackup and pg_verifybackup"},
        {"DBBACKUPCTL_REPO", "the repository of list, forget, verify and restore without --repo"},
    };
    def.files = {
        {"--hosts FILE", "hosts, one NAME=ADDRESS a line, # comments"},
        {"OUT.manifest.json", "the manifest of an SQLite backup at OUT"},
        {"OUT/backup_manifest", "the manifest of a PostgreSQL backup at OUT"},
        {"--tls-key PATH", "the controller's TLS key, mode 0600"},
    };
    def.options = {kBashCompletionOption};
    def.exitCodes = {{ctl::kExitOk, "help, version or completion script shown"},
                     {ctl::kExitUsage, "no command, or an unknown one"}};
    def.example = "dbbackupctl backup --help";
    return def;
}

// The program's own options (help, version) when no command comes first.
int RunProgramOptions(const std::vector<std::string>& argv, std::FILE* err) {
    const tools::CommandDef shown = ProgramDef();
    tools::CommandDef parsed = shown;
    parsed.positionals.clear();
    int exitCode = ctl::kExitOk;
    // Help and version are answered with the program's help text; anything
    // else is a usage error that points there.
    try {
        const tools::Args args(parsed, argv);
        if (args.HelpRequested()) {
            std::fputs(tools::FormatHelp(shown).c_str(), stdout);
            return ctl::kExitOk;
        }
        if (args.VersionRequested()) {
            tools::PrintVersion(stdout, kProgram);
            return ctl::kExitOk;
        }
        if (args.Has("bash-completion")) {
            std::vector<tools::CommandDef> commands;
            for (const Command& command : Commands()) commands.push_back(command.def());
            std::fputs(tools::FormatBashCompletion(shown, commands).c_str(), stdout);
            return ctl::kExitOk;
        }
        exitCode = tools::ReportUsageError(shown, tools::UsageError("missing command"), err);
    } catch (const tools::UsageError& e) {
        exitCode = tools::ReportUsageError(shown, e, err);
    }
    return exitCode;
}

// Whether a command line asks for --json (or -j), for the usage errors
// found while it is parsed. A "--json" in the place of the value of the
// option before it ("-o --json") is that option's missing value, not a
// request.
bool WantsJson(const tools::CommandDef& def, const std::vector<std::string>& words) {
    bool valueNext = false;
    for (const std::string& word : words) {
        if (word == "--") break;
        if (valueNext) {
            valueNext = false;
            continue;
        }
        if (word == "--json" || word == "-j") return true;
        for (const tools::OptionDef& option : def.options) {
            if (option.valueName.empty()) continue;
            if (word == "--" + option.name || (option.shortName != 0 && word == std::string("-") + option.shortName)) {
                valueNext = true;
            }
        }
    }
    return false;
}

// Runs parse (which writes a usage error to the stream it is given) with
// that stream in memory, then passes the text on to stderr and, when the
// command line asks for JSON and parse returned the usage exit code, prints
// it as one JSON object as well.
template <class Parse>
int WithUsageErrorAsJson(bool json, Parse parse) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&text, &size);
    if (err == nullptr) return parse(stderr);
    const int code = parse(err);
    std::fclose(err);
    const std::string line(text, size);
    std::free(text);
    std::fputs(line.c_str(), stderr);
    if (json && code == ctl::kExitUsage && !line.empty()) {
        PrintJson(FailureJson(code, line.substr(0, line.find('\n'))));
    }
    return code;
}

}  // namespace
}  // namespace cli

int main(int argc, char** argv) {
    using namespace cli;
    tools::GuardStandardStreams();
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty() || (words[0].size() > 1 && words[0][0] == '-')) {
        const int code = WithUsageErrorAsJson(WantsJson(ProgramDef(), words),
                                              [&](std::FILE* err) { return RunProgramOptions(words, err); });
        return tools::SettleOutput(code, stdout, stderr, kProgram, "the help");
    }
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    for (const Command& command : Commands()) {
        const tools::CommandDef def = command.def();
        if (def.command != words[0]) continue;
        const bool json = WantsJson(def, rest);
        std::optional<tools::Args> args;
        const int parsed = WithUsageErrorAsJson(json, [&](std::FILE* err) {
            int exitCode = ctl::kExitOk;
            args = tools::ParseCommandLine(def, rest, stdout, err, exitCode);
            return exitCode;
        });
        if (!args) return tools::SettleOutput(parsed, stdout, stderr, kProgram, "the help");
        try {
            HandleStopSignals(command.endsItselfOnStop ? OnStopSignal : OnStopSignalExit);
            return tools::SettleOutput(command.run(*args), stdout, stderr, kProgram, "the output");
        } catch (const tools::UsageError& e) {
            const int code = tools::ReportUsageError(def, e, stderr);
            if (args->Has("json")) PrintJson(FailureJson(code, tools::UsageLine(def, e.what())));
            return tools::SettleOutput(code, stdout, stderr, kProgram, "the output");
        } catch (const std::exception& e) {
            // A failure no command foresaw still ends the command with a
            // message, not an abort.
            const int code = Fail(*args, ctl::kExitFailed, e.what());
            return tools::SettleOutput(code, stdout, stderr, kProgram, "the output");
        }
    }
    return WithUsageErrorAsJson(WantsJson(ProgramDef(), rest), [&](std::FILE* err) {
        return tools::ReportUsageError(ProgramDef(), tools::UsageError("unknown command " + words[0]), err);
    });
}
