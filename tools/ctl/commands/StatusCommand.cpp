/*
 * Gathers one JSON report on hosts and databases and prints it either as it is or as text made
 * from it. Status asks the hosts first, through a thread pool, then reads the databases; both
 * steps write into the same report and exit code. The host objects have a fixed set of keys, with
 * null for what is unknown, and the text printer relies on that. Pool threads may still be waiting
 * on a host when the report is done, so their data is held by shared pointers and the process is
 * then ended without returning from Status.
 */
#include "tools/ctl/commands/Commands.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/Json.h"
#include "tools/common/Output.h"
#include "tools/ctl/BackupTarget.h"
#include "tools/ctl/HostCalls.h"
#include "tools/ctl/HostListing.h"
#include "tools/ctl/HostPool.h"
#include "tools/ctl/commands/CommandHelpers.h"
#include "tools/ctl/commands/StatusDatabase.h"

namespace cli {

tools::CommandDef StatusDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.command = "status";
    def.summary =
        "Tells, per host, whether it is reachable, whether it serves both backup\n"
        "commands (asked without running them) and which application functions run\n"
        "and which of them are suspended (from the host's function listing; an older\n"
        "host without it gets \"listing not available\"); with --db the backup clock,\n"
        "the announcement and the rows per host (on PostgreSQL the clock as the\n"
        "server computes it; --clock reads it from another database than --db,\n"
        "or alone). The hosts come from --socket and\n"
        "--hosts; with neither, from the file that DBBACKUPCTL_HOSTS names.\n" +
        std::string(kAddressHelp) + "\n"
        "\n"
        "--json prints one JSON object:\n"
        "  backup_clock   seconds since the announcement, -1 without one, null\n"
        "                 without --db (clock_error says why it could not be read)\n"
        "  announcement   {backup_id, age_s, announced_at}, or null\n"
        "  ok             true when every host and the database answered (exit 0)\n"
        "  problems       what did not: each host's error, the clock's, the rows'\n"
        "  exit_code      the exit code\n"
        "  rows           {host: {rows, workers, last_written_at_ms}} (or rows_error)\n"
        "  hosts          [{name, socket, reachable, error, clean_env, cancel, listing,\n"
        "                 listing_error}]; clean_env and cancel: served, not registered\n"
        "                 or unexpected answer (null when unreachable); listing:\n"
        "                 {running, suspended, holding, omitted}, or null when the\n"
        "                 host gave none (listing_error says why)";
    // WaitLimitOption gets its number as text here, while Status passes kQuickCallTimeout to
    // WaitLimit. The two are separate values, so a change to one does not reach the other.
    def.options = {
        kSocketOption, kHostsOption, {"db", 0, "PATH|DSN", "the clock and application database"}, kClockOption,
        WaitLimitOption("10"), kHostUidOption, kTlsCertOption, kTlsKeyOption, kTlsCaOption, kJsonOption,
    };
    def.exitCodes = {
        {ctl::kExitOk, "every host reachable and serving both commands, the database read"},
        {ctl::kExitFailed, "a host unreachable or not serving both commands, or no database"},
        {ctl::kExitUsage, "bad arguments"},
    };
    AddOutputExitCode(def);
    def.example = "dbbackupctl status --socket host1=/run/app/host1.sock --db /srv/app.db --json";
    return def;
}

namespace {

const char* ProbeText(ctl::Probe probe) {
    switch (probe) {
        case ctl::Probe::Registered:
            return "served";
        case ctl::Probe::NotRegistered:
            return "not registered";
        case ctl::Probe::Unreachable:
            return "unreachable";
        case ctl::Probe::Unexpected:
            break;
    }
    return "unexpected answer";
}

std::string Joined(const std::vector<std::string>& items) {
    if (items.empty()) return "none";
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// One host as status sees it; the text lines and the JSON object.
nlohmann::json HostStatus(const ctl::HostTarget& target, const ctl::CallOptions& options,
                          std::chrono::milliseconds limit, int& code) {
    // Every key is set from the start, because PrintHostStatus reads them through a const object,
    // where nlohmann's operator[] needs the key to exist.
    nlohmann::json host = {{"name", target.label},  {"socket", target.address}, {"reachable", false},
                           {"error", nullptr},      {"clean_env", nullptr},       {"cancel", nullptr},
                           {"listing", nullptr},    {"listing_error", nullptr}};
    std::string detail;
    // The first call also settles whether the host can be reached; if not, the other two are
    // skipped, so a dead host does not cost three waits.
    const ctl::Probe cleanEnv = ctl::ProbeCommand(target.address, ctl::kCleanEnvCode, options, limit, detail);
    if (cleanEnv == ctl::Probe::Unreachable) {
        host["error"] = detail;
        code = ctl::kExitFailed;
        return host;
    }
    host["reachable"] = true;
    // The host counts as reachable from here on, whatever this probe says: a host lost in between
    // shows cancel as "unreachable" and fails by the check below.
    const ctl::Probe cancel = ctl::ProbeCommand(target.address, ctl::kCancelCleanEnvCode, options, limit, detail);
    host["clean_env"] = ProbeText(cleanEnv);
    host["cancel"] = ProbeText(cancel);
    if (cleanEnv != ctl::Probe::Registered || cancel != ctl::Probe::Registered) code = ctl::kExitFailed;
    ctl::FuncListing listing;
    std::string error;
    // A missing listing is recorded but leaves code alone, so an older host without one can still
    // count as ok.
    if (ctl::AskFuncListing(target.address, options, limit, listing, error) == ctl::ListingStatus::Listed) {
        host["listing"] = ctl::ToJson(listing);
    } else {
        host["listing_error"] = error;
    }
    return host;
}

void PrintHostStatus(const nlohmann::json& host) {
    const std::string name = host["name"].get<std::string>() + " (" + host["socket"].get<std::string>() + ")";
    // error is read as a string only here, where HostStatus or AskHosts has set it to one; for a
    // reachable host it is null and get<std::string> would throw.
    if (!host["reachable"].get<bool>()) {
        std::printf("%s: unreachable: %s\n", name.c_str(), host["error"].get<std::string>().c_str());
        return;
    }
    std::printf("%s: reachable; clean-environment %s, cancel %s\n", name.c_str(),
                host["clean_env"].get<std::string>().c_str(), host["cancel"].get<std::string>().c_str());
    const nlohmann::json& listing = host["listing"];
    if (listing.is_null()) {
        std::printf("  %s\n", host["listing_error"].get<std::string>().c_str());
        return;
    }
    std::printf("  running: %s\n", Joined(listing["running"].get<std::vector<std::string>>()).c_str());
    std::printf("  suspended: %s\n", Joined(listing["suspended"].get<std::vector<std::string>>()).c_str());
    if (listing["omitted"].get<std::int64_t>() > 0) {
        std::printf("  (%lld listing lines left out)\n", static_cast<long long>(listing["omitted"].get<std::int64_t>()));
    }
}

void PrintDbStatus(const nlohmann::json& report) {
    // Tested before the announcement, since a null announcement alone prints as -1, and an
    // unreadable clock must not look like a clock without a backup.
    if (report.contains("clock_error")) {
        std::printf("backup clock: unreadable: %s\n", report["clock_error"].get<std::string>().c_str());
    } else if (report["announcement"].is_null()) {
        std::printf("backup clock: -1 (no backup announced)\n");
    } else {
        const nlohmann::json& a = report["announcement"];
        const std::string id = a["backup_id"].get<std::string>();
        std::printf("backup clock: %lld s since the announcement of backup %s\n",
                    static_cast<long long>(a["age_s"].get<std::int64_t>()),
                    id.empty() ? "without an id" : id.c_str());
    }
    if (report.contains("rows_error")) {
        std::printf("rows: %s\n", report["rows_error"].get<std::string>().c_str());
    } else if (report.contains("rows")) {
        for (const auto& entry : report["rows"].items()) {
            const nlohmann::json& host = entry.value();
            std::printf("rows of %s: %lld from %lld worker(s), last written at unix ms %lld\n", entry.key().c_str(),
                        static_cast<long long>(host["rows"].get<std::int64_t>()),
                        static_cast<long long>(host["workers"].get<std::int64_t>()),
                        static_cast<long long>(host["last_written_at_ms"].get<std::int64_t>()));
        }
    }
}

// Asks every host at once (HostPool.h), each with three calls of at most
// limit, and puts them into report["hosts"] in their order; a host that
// did not answer in time is unreachable. Returns the pool's run: the calls
// still running are shared with the pool's threads, which may outlive the
// command. Ends the process on an interrupt.
ctl::PoolRun AskHosts(const std::vector<ctl::HostTarget>& targets, const ctl::CallOptions& options,
                      std::chrono::milliseconds limit, nlohmann::json& report, int& code) {
    // Each call writes only its own element, so the threads need no lock for these vectors. The
    // shared pointers are copied into the lambda and keep the vectors alive when a thread outlasts
    // this function.
    auto hosts = std::make_shared<std::vector<nlohmann::json>>(targets.size());
    auto codes = std::make_shared<std::vector<int>>(targets.size(), 0);
    // A host needs up to three calls, and one second is added on top: a limit of 10 s gives a
    // deadline 31 s from now. targets, options and limit are captured by value, as references
    // would dangle in a thread that is still running after the return.
    const ctl::PoolRun run = ctl::RunPool(
        targets.size(), ctl::kPoolThreads, std::chrono::steady_clock::now() + 3 * limit + std::chrono::seconds(1),
        g_interrupted, [hosts, codes, targets, options, limit](std::size_t i) {
            (*hosts)[i] = HostStatus(targets[i], options, limit, (*codes)[i]);
        });
    // std::_Exit runs no destructors and need not flush stdio buffers, hence the fflush; a normal
    // exit would tear down static objects while pool threads may still use them.
    if (run.stopped) {
        std::fprintf(stderr, "dbbackupctl: interrupted\n");
        std::fflush(stdout);
        std::_Exit(ctl::kExitInterrupted);
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // The slot of an unfinished call must not be read, as its thread may still be writing to
        // it. The object built here has the same keys as one from HostStatus.
        if (!run.finished[i]) {
            report["hosts"].push_back({{"name", targets[i].label}, {"socket", targets[i].address},
                                       {"reachable", false}, {"error", "no answer in time"}, {"clean_env", nullptr},
                                       {"cancel", nullptr}, {"listing", nullptr}, {"listing_error", nullptr}});
            code = ctl::kExitFailed;
            continue;
        }
        report["hosts"].push_back((*hosts)[i]);
        // Only failures are taken over, so a later good host does not wipe out an earlier bad one.
        if ((*codes)[i] != ctl::kExitOk) code = (*codes)[i];
    }
    return run;
}

// The clock, the announcement and the rows of --db and --clock, into
// report. Returns whether there was a database to show.
bool ReadDatabases(const tools::Args& args, nlohmann::json& report, int& code) {
    // Empty when there is no PostgreSQL clock to read. With a PostgreSQL --db the clock and the
    // rows are read in separate steps, which lets --clock name another database; any other --db
    // goes whole to DbStatus and cannot be combined with such a clock.
    const std::string pgClock = PgClockOf(args);
    if (!pgClock.empty()) PgClockStatus(pgClock, report, code);
    if (args.Has("db") && ctl::IsPgAddress(args.Required("db"))) {
        PgRowsStatus(args.Required("db"), report, code);
    } else if (args.Has("db")) {
        if (!pgClock.empty()) throw tools::UsageError("--clock DSN needs a PostgreSQL --db, or none");
        DbStatus(args.Required("db"), report, code);
    }
    return args.Has("db") || !pgClock.empty();
}

}  // namespace

int Status(const tools::Args& args) {
    const std::vector<ctl::HostTarget> targets = Targets(args);
    if (targets.empty() && !args.Has("db") && !args.Has("clock")) {
        throw tools::UsageError("status needs --socket, --hosts, --db or --clock");
    }
    const ctl::CallOptions options = CallOptionsOf(args);
    const std::chrono::milliseconds limit = WaitLimit(args, ctl::kQuickCallTimeout);
    int code = ctl::kExitOk;
    nlohmann::json report = {{"backup_clock", nullptr}, {"announcement", nullptr}, {"hosts", nlohmann::json::array()}};
    const ctl::PoolRun run = AskHosts(targets, options, limit, report, code);
    const bool dbShown = ReadDatabases(args, report, code);
    // An interrupt during the database reading ends here; one that stopped the pool has already
    // ended the process in AskHosts. The partial report is dropped, and --json gets a failure
    // object in its place.
    if (g_interrupted.load()) {
        std::fprintf(stderr, "dbbackupctl: interrupted\n");
        if (args.Has("json")) PrintJson(FailureJson(ctl::kExitInterrupted, "interrupted"));
        std::fflush(stdout);
        std::_Exit(ctl::kExitInterrupted);
    }
    if (args.Has("json")) {
        // What went wrong, in one place: each host's error and the database's.
        nlohmann::json problems = nlohmann::json::array();
        for (const nlohmann::json& host : report["hosts"]) {
            // error is null for a host that was reached, and only strings become problems: a host1
            // that timed out gives "host1: no answer in time".
            const nlohmann::json error = host.value("error", nlohmann::json());
            if (error.is_string()) problems.push_back(host.value("name", std::string("?")) + ": " + error.get<std::string>());
        }
        for (const char* key : {"clock_error", "rows_error"}) {
            if (report.contains(key) && report[key].is_string()) problems.push_back(report[key]);
        }
        // A reachable host that does not serve both commands fails the code but has a null error,
        // so without this line ok could be false beside an empty problems list.
        if (code != 0 && problems.empty()) problems.push_back("not every host answered as it should (see hosts)");
        report["ok"] = code == 0;
        report["problems"] = problems;
        report["exit_code"] = code;
        std::printf("%s\n", tools::DumpJson(report).c_str());
    } else {
        for (const nlohmann::json& host : report["hosts"]) PrintHostStatus(host);
        if (dbShown) PrintDbStatus(report);
    }
    // A host that never answered still has a call waiting on its socket;
    // ending the process closes it.
    if (run.stillRunning > 0) {
        // std::_Exit need not flush anything, so the output is settled first and the result
        // becomes the exit code. When no call is left running, the function returns normally
        // instead.
        code = tools::SettleOutput(code, stdout, stderr, kProgram, "the output");
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace cli
