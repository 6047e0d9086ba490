/*
 * Defines the verify command and runs it on one backup or on the entries of a repository. Verify
 * turns the arguments and environment into VerifyOptions, settles which of the two is meant, and
 * either hands over to VerifyRepository or checks the single backup itself. Both paths print text
 * or JSON, settle the output and then finish the metrics with the resulting code. Bad argument
 * combinations are thrown as UsageError, which main reports with this command's definition.
 */
#include "tools/ctl/commands/Commands.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/Json.h"
#include "tools/common/Output.h"
#include "tools/ctl/Manifest.h"
#include "tools/ctl/Repository.h"
#include "tools/ctl/Verify.h"
#include "tools/ctl/commands/CommandHelpers.h"
#include "tools/ctl/commands/RepositoryCommands.h"

namespace cli {

tools::CommandDef VerifyDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "verify";
    def.summary =
        "Checks a backup against the manifest beside it (BACKUP.manifest.json): the\n"
        "size and SHA-256 of the file, SQLite's integrity check, and the rows of every\n"
        "table. Runs every check it can and tells each result. The backup and the\n"
        "manifest must be regular files, not symbolic links, and the manifest must\n"
        "name the backup it was written for. A PostgreSQL backup (a directory) is\n"
        "checked with pg_verifybackup, and with --verify=restore also restored on a\n"
        "scratch server to its restore point, where the rows must equal the manifest's.\n"
        "With --repo (or DBBACKUPCTL_REPO and no BACKUP), every entry of the repository\n"
        "is verified, or the newest with --latest: one line each (a JSON array with\n"
        "--json); a damaged entry is a failure.";
    // An empty value name marks a flag, and 0 means no short form. WantsJson in main reads both to
    // tell an option's value from the next option, so they must match how the option is used.
    def.options = {kJsonOption,
                   kMetricsFileOption,
                   {"repo", 0, "DIR", "verify the entries of the repository DIR"},
                   {"latest", 0, "", "with --repo: only the newest entry"},
                   {"verify", 0, "restore", "PostgreSQL: also restore a copy on a scratch server (needs room for it)"},
                   {"db", 0, "DSN", "PostgreSQL restore check: the database name and login to count with"}};
    // Optional here because a repository can take its place; Verify itself rejects a call that has
    // neither.
    def.positionals = {"[BACKUP]"};
    def.exitCodes = {
        {ctl::kExitOk, "every check ran and agreed with the manifest (for every entry)"},
        {ctl::kExitFailed, "a check disagreed, or a backup, its manifest or an entry is missing or damaged"},
        {ctl::kExitUsage, "bad arguments"},
    };
    def.environment = {{"DBBACKUP_PG_BINDIR", "where pg_verifybackup, postgres and pg_ctl are"},
                       {"DBBACKUPCTL_REPO", "the repository without BACKUP or --repo"}};
    // Has to follow the assignment to exitCodes, which replaces the whole list.
    AddOutputExitCode(def);
    def.example = "dbbackupctl verify /backup/app.db";
    return def;
}

namespace {

int VerifyRepository(const tools::Args& args, const std::string& repo, const ctl::VerifyOptions& options) {
    const MetricsRecorder metrics(args, "verify");
    std::vector<ctl::EntryVerification> results;
    try {
        // Only RepositoryError is handled here; another standard exception goes up to main, which
        // ends the command with kExitFailed.
        results = ctl::VerifyRepository(repo, args.Has("latest"), options);
    } catch (const ctl::RepositoryError& e) {
        Fail(args, ctl::kExitFailed, e.what());
        return metrics.Finish(ctl::kExitFailed, "failed", nullptr, "");
    }
    bool ok = true;
    nlohmann::json array = nlohmann::json::array();
    for (const ctl::EntryVerification& result : results) {
        // One bad entry fails the run but does not stop it: outcomes good, bad, good leave ok
        // false, and all three are still reported.
        ok = ok && result.outcome.ok;
        if (args.Has("json")) {
            array.push_back(ctl::EntryVerificationJson(result));
            continue;
        }
        // An entry "a" with no known kind and the problems "x" and "y" gives "a ? NOT verified; x;
        // y", so each entry stays on one line.
        std::string line = result.name + " " + (result.kind.empty() ? "?" : result.kind) + " " +
                           (result.outcome.ok ? "verified" : "NOT verified");
        for (const std::string& problem : result.outcome.problems) line += "; " + problem;
        std::printf("%s\n", line.c_str());
    }
    // An empty repository prints [] in JSON or "no entries" in text, and counts as success because
    // ok was never cleared.
    if (args.Has("json")) {
        std::printf("%s\n", tools::DumpJson(array).c_str());
    } else if (results.empty()) {
        std::printf("%s: no entries\n", repo.c_str());
    }
    // Settled before the metrics are finished, so they get the code SettleOutput returns and not
    // just the verdict.
    const int code = tools::SettleOutput(ok ? ctl::kExitOk : ctl::kExitFailed, stdout, stderr, kProgram, "the output");
    return metrics.Finish(code, ok ? "ok" : "failed", nullptr, "");
}

}  // namespace

int Verify(const tools::Args& args) {
    ctl::VerifyOptions options;
    const std::string verify = args.Value("verify", "");
    // A missing option also reads as an empty string, so Has is needed to reject an empty value
    // while accepting no option at all.
    if (args.Has("verify") && verify != "restore") throw tools::UsageError("--verify takes restore");
    options.restoreCheck = verify == "restore";
    options.dbConnInfo = args.Value("db", "");
    if (const char* binDir = std::getenv("DBBACKUP_PG_BINDIR")) options.binDir = binDir;
    options.interrupt = &g_interrupted;

    // The order of the tests below sets the precedence: --repo first, then BACKUP, and the
    // variable only when neither is given. With the variable set, "verify app.db" still checks
    // app.db.
    const char* repoVariable = std::getenv(ctl::kRepoVariable);
    if (args.Has("repo") && !args.Positionals().empty()) throw tools::UsageError("give BACKUP or --repo, not both");
    if (args.Has("repo")) return VerifyRepository(args, args.Required("repo"), options);
    if (args.Positionals().empty()) {
        // A variable set to an empty string counts as unset.
        if (repoVariable != nullptr && *repoVariable != '\0') return VerifyRepository(args, repoVariable, options);
        throw tools::UsageError("missing argument BACKUP (or --repo)");
    }
    // Both repository paths have returned by now, so --latest can only have come with a BACKUP,
    // where it has no meaning.
    if (args.Has("latest")) throw tools::UsageError("--latest needs --repo");

    const MetricsRecorder metrics(args, "verify");
    const std::string backup = args.Positionals().at(0);
    const ctl::VerifyOutcome outcome = ctl::VerifyAnyBackup(backup, options);
    if (args.Has("json")) {
        // exit_code is taken from the verdict, since the object is printed before the output is
        // settled.
        const nlohmann::json report = {{"backup", backup},
                                       {"manifest", ctl::ManifestPath(backup)},
                                       {"ok", outcome.ok},
                                       {"exit_code", outcome.ok ? ctl::kExitOk : ctl::kExitFailed},
                                       {"passed", outcome.passed},
                                       {"problems", outcome.problems}};
        std::printf("%s\n", tools::DumpJson(report).c_str());
    } else {
        for (const std::string& line : outcome.passed) std::printf("ok: %s\n", line.c_str());
        for (const std::string& line : outcome.problems) std::printf("FAILED: %s\n", line.c_str());
        std::printf("%s: %s\n", backup.c_str(), outcome.ok ? "verified" : "NOT verified");
    }
    const int code =
        tools::SettleOutput(outcome.ok ? ctl::kExitOk : ctl::kExitFailed, stdout, stderr, kProgram, "the output");
    return metrics.Finish(code, outcome.ok ? "ok" : "failed", nullptr, backup);
}

}  // namespace cli
