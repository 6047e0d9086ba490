/*
 * Lists a repository of backups and removes the entries that no retention rule keeps. Both
 * commands find the repository the same way and build on ReadEntries, which also reports names
 * that are not whole entries; those are shown but never passed to the rules. Forget carries its
 * state through its steps in one ForgetRun: lock and read, decide, remove, then print. Each step
 * adds to the lists and the exit code that the final report is made from, so their order matters.
 */
#include "tools/ctl/commands/RepositoryCommands.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/Json.h"
#include "tools/common/Output.h"
#include "tools/ctl/ExitCodes.h"
#include "tools/ctl/Repository.h"
#include "tools/ctl/Retention.h"
#include "tools/ctl/commands/CommandHelpers.h"

namespace ctl {

namespace {

using cli::AddOutputExitCode;
using cli::kProgram;

const tools::OptionDef kRepoOption{"repo", 0, "DIR", "the repository (default: DBBACKUPCTL_REPO)"};

constexpr char kLayoutHelp[] =
    "A repository is a directory with one entry per backup, named\n"
    "YYYYMMDDTHHMMSSZ-ID (the backup's UTC time and its id, with characters other\n"
    "than letters, digits, '.' and '-' written '_'), so that names sort by time.\n"
    "An entry holds backup.db and backup.db.manifest.json (SQLite) or backup/\n"
    "with backup/backup_manifest (PostgreSQL), and report.json, the backup's\n"
    "--json report. Writers hold DIR/.lock (flock); entries are built under\n"
    "DIR/.NAME.partial-PID-RANDOM, locked by their builder, and renamed into\n"
    "place, so readers see whole entries only. What a writer that was killed\n"
    "left is removed by the next writer (a backup into the repository, forget)\n"
    "once its builder has ended, whatever became of its process id.";

// --repo wins over the environment. A variable that is set but empty counts as not set, so it ends
// in the usage error and not in an empty path.
std::string RepoOf(const tools::Args& args) {
    if (args.Has("repo")) return args.Required("repo");
    const char* fromEnvironment = std::getenv(kRepoVariable);
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
    throw tools::UsageError("missing --repo (and DBBACKUPCTL_REPO is not set)");
}

std::string Joined(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    // The separator goes in front of a word only once text holds something, so none leads or
    // trails: "a" and "b" with ", " give "a, b". An empty list gives an empty string.
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

std::string HumanSize(std::uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double size = static_cast<double>(bytes);
    int unit = 0;
    // The bound of 4 keeps the index inside units, so sizes beyond the last step stay in TiB with
    // a growing number: 2048 TiB prints as "2048.0 TiB".
    while (size >= 1024 && unit < 4) {
        size /= 1024;
        ++unit;
    }
    char text[32];
    // Plain bytes are printed from the integer, without a decimal: 1023 gives "1023 B", while 1536
    // is divided once and gives "1.5 KiB".
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", size, units[unit]);
    }
    return text;
}

// "20261225T153000Z-id  DAMAGED: no report (report.json)".
std::string NotAnEntryLine(const EntryInfo& entry) {
    std::string state = EntryStateWord(entry.state);
    // Shifts each character from 'a'..'z' to 'A'..'Z' by plain arithmetic, so 'd' becomes 'D'.
    // This holds only while the state words consist of lowercase ASCII letters; a space or a
    // hyphen in one would turn into another character.
    for (char& c : state) c = static_cast<char>(c - 'a' + 'A');
    return entry.name + "  " + state + ": " + Joined(entry.problems, "; ");
}

void PrintError(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
}

// A command given --json that fails prints one object, as every command
// does: {"ok": false, "exit_code": N, "error": "...", "repo": DIR}.
void PrintFailureJson(const std::string& repo, int exitCode, const std::string& error) {
    // Writes to stdout alone. The callers pair it with PrintError, so the reason also appears on
    // stderr, as it does with cli::Fail.
    std::printf("%s\n", tools::DumpJson(nlohmann::json{{"ok", false},
                                                       {"exit_code", exitCode},
                                                       {"error", error},
                                                       {"repo", repo}})
                            .c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// list

tools::CommandDef ListDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "list";
    // The conversion to std::string is what makes the + work: neighbouring literals join by
    // themselves, but kLayoutHelp is an array and two arrays cannot be added.
    def.summary =
        "Lists the entries of a repository of backups, oldest first, one line each:\n"
        "the time (UTC), the database kind, the backup's size, how long the hosts\n"
        "were held, whether the backup was verified, the backup id and the hosts.\n"
        "Every other name in the repository is listed too, never skipped: DAMAGED\n"
        "(named as an entry, but the backup, its manifest or its report is missing\n"
        "or unreadable), FOREIGN (not named as an entry), UNFINISHED (being built\n"
        "by a controller that runs, or being removed) or LEFTOVER (half built by a\n"
        "controller that has ended: the next writer removes it), each with why.\n"
        "\n" + std::string(kLayoutHelp) + "\n"
        "\n"
        "--json prints an array, one object per name: name, path, state (ok,\n"
        "damaged, foreign, unfinished or leftover), problems, time, backup_id, kind (sqlite\n"
        "or postgresql), size_bytes, hosts, hold_ms, verified. When the repository\n"
        "cannot be read: one object, {ok: false, exit_code: 1, error, repo}.";
    // list --json prints an array, not the one object of the other commands.
    def.options = {kRepoOption, {"json", 'j', "", "print JSON instead of the text"}};
    def.exitCodes = {
        {kExitOk, "listed (damaged and foreign names included)"},
        {kExitFailed, "the repository cannot be read"},
        {kExitUsage, "bad arguments"},
    };
    AddOutputExitCode(def);
    def.environment = {{kRepoVariable, "the repository when no --repo is given"}};
    def.example = "dbbackupctl list --repo /backup/app";
    return def;
}

int List(const tools::Args& args) {
    const std::string repo = RepoOf(args);
    std::vector<EntryInfo> entries;
    // Only the reading is guarded. Once it has succeeded the command returns success, however many
    // entries turn out damaged.
    try {
        entries = ReadEntries(repo);
    } catch (const RepositoryError& e) {
        PrintError(e.what());
        if (args.Has("json")) PrintFailureJson(repo, kExitFailed, e.what());
        return kExitFailed;
    }
    if (args.Has("json")) {
        // Starting from an explicit array makes an empty repository print [] and not null.
        nlohmann::json list = nlohmann::json::array();
        for (const EntryInfo& entry : entries) list.push_back(EntryJson(entry));
        std::printf("%s\n", tools::DumpJson(list).c_str());
        return kExitOk;
    }
    for (const EntryInfo& entry : entries) {
        // Names that are not whole entries leave the loop here. The code below dereferences
        // entry.time, which is relied on to be set only for the Ok state.
        if (entry.state != EntryState::Ok) {
            std::printf("%s\n", NotAnEntryLine(entry).c_str());
            continue;
        }
        // The hold time is optional even for a whole entry; "held ?" keeps the column filled when
        // it is not known.
        const std::string hold = entry.holdMs ? "held " + std::to_string(*entry.holdMs) + " ms" : "held ?";
        // The widths are minimums: a longer value pushes the rest of its line to the right and is
        // not cut. The id and the hosts come last, without padding.
        std::printf("%s  %-10s  %10s  %-14s  %-12s  %s  hosts %s\n", IsoUtc(*entry.time).c_str(),
                    entry.kind.c_str(), HumanSize(entry.sizeBytes).c_str(), hold.c_str(),
                    entry.verified ? "verified" : "NOT verified", entry.backupId.c_str(),
                    entry.hosts.empty() ? "-" : Joined(entry.hosts, ",").c_str());
    }
    if (entries.empty()) std::printf("%s: no entries\n", repo.c_str());
    return kExitOk;
}

// ---------------------------------------------------------------------------
// forget

tools::CommandDef ForgetDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "forget";
    def.summary =
        "Removes the entries of a repository that no rule keeps. The entries are\n"
        "taken newest first: --keep-last N keeps the N newest; --keep-hourly,\n"
        "--keep-daily, --keep-weekly and --keep-monthly N keep the newest entry of\n"
        "each of the last N hours, days, ISO weeks (Monday to Sunday) or months that\n"
        "have an entry, in UTC. An entry kept by any rule stays. The newest verified\n"
        "entry always stays, and so does an entry dated after --now. At least one\n"
        "rule must be given.\n"
        "\n"
        "Damaged, foreign and unfinished names (see 'dbbackupctl list') are left\n"
        "alone and reported. forget holds the repository's lock while it removes:\n"
        "while another writer (a backup, another forget) holds it, it removes\n"
        "nothing and ends with 4. Holding it, forget first removes what killed\n"
        "writers left (LEFTOVER in list: entries half built by a controller that\n"
        "has ended, entries half removed). --dry-run removes nothing and takes no\n"
        "lock; it prints what would go. Either way every entry that stays is\n"
        "printed with the rules that keep it.\n"
        "\n"
        "--json prints one object: repo, dry_run, now, policy {last, hourly, daily,\n"
        "weekly, monthly}, keep [{name, time, reasons}], remove [{name, time,\n"
        "removed, error}], left_alone [{name, state, problems}], leftovers_removed\n"
        "[path], ok, exit_code. When it cannot run at all (busy, no repository):\n"
        "{ok: false, exit_code, error, repo}.";
    def.options = {
        kRepoOption,
        {"keep-last", 0, "N", "keep the N newest entries"},
        {"keep-hourly", 0, "N", "keep the newest entry of each of the last N hours"},
        {"keep-daily", 0, "N", "keep the newest entry of each of the last N days"},
        {"keep-weekly", 0, "N", "keep the newest entry of each of the last N weeks"},
        {"keep-monthly", 0, "N", "keep the newest entry of each of the last N months"},
        {"dry-run", 'n', "", "remove nothing; tell what would go"},
        {"now", 0, "TIME", "decide as at TIME, UTC: 2026-12-25T15:30:00Z"},
        cli::kJsonOption,
    };
    // Listed in ascending order, which AddOutputExitCode relies on to find its place.
    def.exitCodes = {
        {kExitOk, "every entry that no rule keeps was removed (or would be, with --dry-run)"},
        {kExitFailed, "the repository cannot be read, or an entry or a leftover could not be removed"},
        {kExitUsage, "bad arguments, or no rule given"},
        {kExitBusy, "another writer holds the repository's lock; nothing removed"},
    };
    AddOutputExitCode(def);
    def.environment = {{kRepoVariable, "the repository when no --repo is given"}};
    def.files = {{"DIR/.lock", "the writers' lock (flock)"}};
    def.example = "dbbackupctl forget --repo /backup/app --keep-daily 7 --keep-weekly 4 --keep-monthly 3";
    return def;
}

namespace {

RetentionPolicy PolicyOf(const tools::Args& args) {
    // The cap keeps every count well inside an int, so the casts below lose nothing.
    constexpr std::int64_t kMaxKeep = 1000000;
    RetentionPolicy policy;
    // A rule that is not given reads as 0, the same as a rule given as 0, and both mean that it
    // keeps nothing.
    policy.last = static_cast<int>(args.Int("keep-last", 0, 0, kMaxKeep));
    policy.hourly = static_cast<int>(args.Int("keep-hourly", 0, 0, kMaxKeep));
    policy.daily = static_cast<int>(args.Int("keep-daily", 0, 0, kMaxKeep));
    policy.weekly = static_cast<int>(args.Int("keep-weekly", 0, 0, kMaxKeep));
    policy.monthly = static_cast<int>(args.Int("keep-monthly", 0, 0, kMaxKeep));
    // Catches "--keep-last 0" on its own as well as no rule at all. Without this check such a run
    // would go on to remove nearly everything, since only the exceptions described in the help
    // would hold entries back.
    if (policy.Empty()) {
        throw tools::UsageError("no rule given: give at least one --keep-last, --keep-hourly, --keep-daily, "
                                "--keep-weekly or --keep-monthly above 0");
    }
    return policy;
}

// --now, or the clock.
std::int64_t NowOf(const tools::Args& args) {
    if (!args.Has("now")) return static_cast<std::int64_t>(std::time(nullptr));
    // A time that cannot be parsed is refused and never replaced by the current one, because the
    // rules would then decide from another moment than the operator asked for.
    const std::optional<std::int64_t> given = ParseUtc(args.Required("now"));
    if (!given) {
        throw tools::UsageError("--now " + args.Required("now") + " is not a UTC time such as 2026-12-25T15:30:00Z");
    }
    return *given;
}

// What forget works on and what it did, step by step.
struct ForgetRun {
    // The first five fields are set from the arguments before any work starts; the steps read them
    // and do not change them.
    std::string repo;
    RetentionPolicy policy;
    std::int64_t now = 0;
    bool dryRun = false;
    bool json = false;

    // Held until the run goes out of scope at the end of Forget, so reading, deciding, removing
    // and printing all happen under one lock.
    std::optional<RepositoryLock> lock;  // none on a dry run
    std::vector<std::string> leftovers;  // removed
    std::vector<EntryInfo> entries;
    // These three start as arrays so that a list without members prints as [] and not as null.
    nlohmann::json keep = nlohmann::json::array();
    nlohmann::json remove = nlohmann::json::array();
    nlohmann::json leftAlone = nlohmann::json::array();
    // Counts the removals that succeeded, whereas the remove array also holds entries that failed
    // to go or that a dry run only names.
    std::size_t removed = 0;
    // Moves from kExitOk to kExitFailed and is never set back, so one early problem still decides
    // the exit code after later steps succeed.
    int exitCode = kExitOk;
};

// Takes the lock and removes what killed writers left (not on a dry run),
// then reads the entries. Throws RepositoryBusy, RepositoryError.
void LockAndRead(ForgetRun& run) {
    if (!run.dryRun) {
        // The lock comes before the reading, so the entries judged below were read while other
        // writers were kept out. If it cannot be taken, the constructor's exception leaves before
        // anything was removed.
        run.lock.emplace(run.repo);
        std::vector<std::string> problems;
        run.leftovers = RemoveLeftovers(*run.lock, problems);
        for (const std::string& path : run.leftovers) {
            if (!run.json) std::printf("removed leftover %s\n", path.c_str());
        }
        for (const std::string& problem : problems) PrintError(problem);
        // A leftover that cannot be removed fails the run in the end but does not stop it; the
        // rules are still applied.
        if (!problems.empty()) run.exitCode = kExitFailed;
    }
    // Read after the clean-up, so leftovers just removed no longer show up. A dry run skips the
    // clean-up, and its leftovers are therefore counted among the names left alone.
    run.entries = ReadEntries(run.repo);
}

// Whole entries go to the rules; every other name is left alone.
std::vector<RetentionInput> RetentionInputs(ForgetRun& run) {
    std::vector<RetentionInput> inputs;
    for (const EntryInfo& entry : run.entries) {
        if (entry.state == EntryState::Ok) {
            // Dereferencing the time is allowed here because the state was just checked to be Ok.
            inputs.push_back(RetentionInput{entry.name, *entry.time, entry.verified});
        } else {
            // Recording these names is a side effect that both reports need, so this function has
            // to run before either is printed.
            run.leftAlone.push_back(
                {{"name", entry.name}, {"state", EntryStateWord(entry.state)}, {"problems", entry.problems}});
        }
    }
    return inputs;
}

// Keeps what the rules keep and removes the rest (or tells, on a dry run).
void CarryOut(const std::vector<RetentionDecision>& decisions, ForgetRun& run) {
    for (const RetentionDecision& decision : decisions) {
        if (decision.keep) {
            run.keep.push_back(
                {{"name", decision.name}, {"time", IsoUtc(decision.time)}, {"reasons", decision.reasons}});
            if (!run.json) {
                std::printf("keep    %s  (%s)\n", decision.name.c_str(), Joined(decision.reasons, ", ").c_str());
            }
            continue;
        }
        // Starts as not removed and without an error, which is already the right record for a dry
        // run; the branch below changes it only when something was really tried.
        nlohmann::json gone = {{"name", decision.name}, {"time", IsoUtc(decision.time)}, {"removed", false},
                               {"error", nullptr}};
        if (run.dryRun) {
            if (!run.json) std::printf("would remove  %s\n", decision.name.c_str());
        } else {
            // The try stands inside the loop, so an entry that cannot be removed is recorded with
            // its error and the following ones still get their turn.
            try {
                // The lock is present here because LockAndRead takes one whenever dryRun is false.
                // Calling this on a dry run would dereference an empty optional.
                RemoveEntry(*run.lock, decision.name);
                // Set only after RemoveEntry has returned, so an exception leaves the record at
                // false and the count unchanged.
                gone["removed"] = true;
                ++run.removed;
                if (!run.json) std::printf("removed %s\n", decision.name.c_str());
            } catch (const RepositoryError& e) {
                gone["error"] = e.what();
                run.exitCode = kExitFailed;
                PrintError(e.what());
            }
        }
        run.remove.push_back(gone);
    }
}

void PrintForgetJson(const ForgetRun& run) {
    const nlohmann::json report = {
        {"repo", run.repo},
        {"dry_run", run.dryRun},
        {"now", IsoUtc(run.now)},
        {"policy",
         {{"last", run.policy.last},
          {"hourly", run.policy.hourly},
          {"daily", run.policy.daily},
          {"weekly", run.policy.weekly},
          {"monthly", run.policy.monthly}}},
        {"keep", run.keep},
        {"remove", run.remove},
        {"left_alone", run.leftAlone},
        {"leftovers_removed", run.leftovers},
        {"ok", run.exitCode == kExitOk},
        {"exit_code", run.exitCode},
    };
    std::printf("%s\n", tools::DumpJson(report).c_str());
}

void PrintForgetSummary(const ForgetRun& run) {
    for (const EntryInfo& entry : run.entries) {
        if (entry.state != EntryState::Ok) std::printf("left alone  %s\n", NotAnEntryLine(entry).c_str());
    }
    // A dry run counts the candidates, a real run the successes. If 7 of 10 entries are kept and
    // one of the other three cannot be removed, this prints 7 kept and 2 removed; the failed one
    // was already told on stderr.
    std::printf("forget: %zu kept, %zu %s, %zu left alone\n", run.keep.size(),
                run.dryRun ? run.remove.size() : run.removed, run.dryRun ? "would be removed" : "removed",
                run.leftAlone.size());
}

}  // namespace

int Forget(const tools::Args& args) {
    ForgetRun run;
    // The arguments are read outside the try, so a usage error leaves Forget as an exception
    // before the repository is locked or changed.
    run.repo = RepoOf(args);
    run.policy = PolicyOf(args);
    run.now = NowOf(args);
    run.dryRun = args.Has("dry-run");
    run.json = args.Has("json");
    try {
        LockAndRead(run);
    } catch (const RepositoryBusy& e) {
        PrintError(e.what());
        if (run.json) PrintFailureJson(run.repo, kExitBusy, e.what());
        return kExitBusy;
    } catch (const RepositoryError& e) {
        PrintError(e.what());
        if (run.json) PrintFailureJson(run.repo, kExitFailed, e.what());
        return kExitFailed;
    }
    // Evaluated from the inside out: the whole entries are picked and the rest set aside, the
    // rules decide on them as at run.now, and only then is anything removed.
    CarryOut(ApplyRetention(RetentionInputs(run), run.policy, run.now), run);
    if (run.json) {
        PrintForgetJson(run);
    } else {
        PrintForgetSummary(run);
    }
    return run.exitCode;
}

}  // namespace ctl
