/*
 * Checks backups and collects what passed and what went wrong as two lists of text. A PostgreSQL
 * directory goes through stages that share one VerifyOutcome: its manifest is read into facts,
 * pg_verifybackup runs, and on request a restore check uses those facts as the expected state. A
 * stage appends problems rather than throwing them away, and success is judged at the end from the
 * problem list. Other paths go to VerifyBackup, and the repository walk builds a backup path for
 * each whole entry and sends it down the same road.
 */
#include "tools/ctl/Verify.h"

#include <sys/stat.h>

#include <memory>

#include "tools/common/FilePaths.h"
#include "tools/ctl/OwnedTemp.h"
#include "tools/ctl/PgBaseBackup.h"
#include "tools/ctl/PgRestoreCheck.h"
#include "tools/ctl/Repository.h"

namespace ctl {

using tools::BaseName;

namespace {

// Joins the counts into one line for the outcome: {a: 3, b: 5} becomes "a 3, b 5", the comma being
// left out while text is still empty.
std::string DescribeRows(const PgRowCounts& counts) {
    std::string text;
    for (const auto& count : counts) text += (text.empty() ? "" : ", ") + count.first + " " + std::to_string(count.second);
    return text.empty() ? "no tables" : text;
}

// What the manifest beside a PostgreSQL backup holds for verify: its
// restore point and row counts.
struct PgManifestFacts {
    std::string pointName;  // empty when it has none
    PgRowCounts rows;
    // Tells a manifest that lists no tables, which is a valid count, from one without usable
    // counts. While this is false, rows may hold a partial set and must not be compared.
    bool rowsKnown = false;
};

// Reads the manifest beside dir: written for it, with the rows and the
// restore point the restore check needs. What is missing goes into
// outcome.problems.
PgManifestFacts ReadPgManifest(const std::string& dir, VerifyOutcome& outcome) {
    auto problem = [&outcome](const std::string& text) { outcome.problems.push_back(text); };
    PgManifestFacts facts;
    nlohmann::json manifest;
    std::string why;
    const std::string manifestPath = ManifestPath(dir);
    // An unreadable manifest leaves the facts at their defaults, and the empty point name with
    // rowsKnown false then keeps the restore check from running.
    if (!ReadManifest(manifestPath, manifest, why)) {
        problem(why);
        return facts;
    }
    const nlohmann::json& backup = manifest["backup"];
    // Fetched as json, not as a string: a missing key gives null and a wrong type stays visible to
    // is_string(), where value() with a string default would throw on a number.
    const nlohmann::json named = backup.value("directory", nlohmann::json());
    if (!named.is_string()) {
        // A mismatch is recorded without returning, so the restore point and the tables are still
        // looked at and one run reports all it finds.
        problem("the manifest " + manifestPath + " does not name its backup (no \"directory\")");
    } else if (named.get<std::string>() != AsWritten(BaseName(dir))) {
        problem("the manifest " + manifestPath + " was written for " + named.get<std::string>() + ", not for " +
                BaseName(dir));
    }
    const nlohmann::json point = backup.value("restore_point", nlohmann::json());
    if (point.is_object() && point.contains("name") && point["name"].is_string()) {
        facts.pointName = point["name"].get<std::string>();
    } else {
        problem("the manifest " + manifestPath + " has no restore point");
    }
    const nlohmann::json tables = backup.value("tables", nlohmann::json());
    facts.rowsKnown = tables.is_object();
    // rowsKnown stands first in the condition because key() may be called only on an object's
    // iterator. One bad count ends the loop: {"a": 3, "b": "x"} leaves rows with a = 3 and
    // rowsKnown false.
    for (auto it = tables.begin(); facts.rowsKnown && it != tables.end(); ++it) {
        if (!it.value().is_number_integer()) {
            facts.rowsKnown = false;
        } else {
            facts.rows[it.key()] = it.value().get<std::int64_t>();
        }
    }
    if (!facts.rowsKnown) problem("the manifest " + manifestPath + " has no row counts (\"tables\")");
    return facts;
}

// The restore check: a copy of dir recovered on a scratch server beside it
// to the restore point, where the rows must equal the manifest's.
void RunRestoreCheck(const std::string& dir, const VerifyOptions& options, const PgManifestFacts& facts,
                     VerifyOutcome& outcome) {
    auto problem = [&outcome](const std::string& text) { outcome.problems.push_back(text); };
    std::string error;
    std::unique_ptr<OwnedTemp> scratch = OwnedTemp::Create(dir, TempKind::Directory, error);
    if (!scratch) {
        problem("no room for the restore check: " + error);
        return;
    }
    PgRestoreCheckOptions check;
    check.backupDir = dir;
    check.scratchDir = scratch->Path();
    check.binDir = options.binDir;
    check.dbConnInfo = options.dbConnInfo;
    check.restorePoint = facts.pointName;
    // The tables to count and the counts to expect come from the same map, so the check asks for
    // just the tables that the manifest lists.
    for (const auto& count : facts.rows) check.tables.push_back(count.first);
    check.expected = facts.rows;
    check.interrupt = options.interrupt;
    const PgRestoreCheckResult restore = RunPgRestoreCheck(check);
    // The verdict is already in restore, so a scratch directory that cannot be removed does not
    // count against the backup.
    std::string ignored;
    scratch->Remove(ignored);
    if (restore.ok) {
        outcome.passed.push_back("restored on a scratch server to " + facts.pointName +
                                 ", rows equal the manifest: " + DescribeRows(facts.rows));
    } else {
        problem("the restore check failed: " + restore.error);
        for (const std::string& difference : restore.differences) problem(difference);
    }
}

}  // namespace

VerifyOutcome VerifyPgBackup(const std::string& dir, const VerifyOptions& options) {
    VerifyOutcome outcome;
    const PgManifestFacts facts = ReadPgManifest(dir, outcome);
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory is refused here as well.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        outcome.problems.push_back(dir + " is not a directory");
        return outcome;
    }
    const PgRunResult run = RunPgVerifyBackup(dir, options.binDir, options.interrupt);
    if (run.ok) {
        outcome.passed.push_back("pg_verifybackup: every file and the WAL agree with " + dir + "/backup_manifest");
    } else {
        outcome.problems.push_back("pg_verifybackup failed: " + run.error);
    }
    if (options.restoreCheck) {
        // A restore check that was asked for but cannot run is a problem, not a silent skip;
        // otherwise a backup without row counts could pass as restored.
        if (!run.ok || facts.pointName.empty() || !facts.rowsKnown) {
            outcome.problems.push_back("the restore check did not run (it needs a backup pg_verifybackup accepts, a "
                                       "restore point and row counts)");
        } else {
            RunRestoreCheck(dir, options, facts, outcome);
        }
    }
    // Settled last, since the manifest, pg_verifybackup and the restore check each only add to
    // problems.
    outcome.ok = outcome.problems.empty();
    return outcome;
}

VerifyOutcome VerifyAnyBackup(const std::string& path, const VerifyOptions& options) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && IsPgBackupDirectory(path)) {
        return VerifyPgBackup(path, options);
    }
    if (options.restoreCheck) {
        // The ordinary verification still runs, so its findings are reported too; ok is then
        // forced to false because the extra problem is added after VerifyBackup returned.
        VerifyOutcome outcome = VerifyBackup(path);
        outcome.problems.push_back("--verify=restore is for PostgreSQL backups; " + path + " is not one");
        outcome.ok = false;
        return outcome;
    }
    return VerifyBackup(path);
}

std::vector<EntryVerification> VerifyRepository(const std::string& dir, bool latest, const VerifyOptions& options) {
    std::vector<EntryInfo> entries;
    for (EntryInfo& entry : ReadEntries(dir)) {
        if (entry.state == EntryState::Ok || entry.state == EntryState::Damaged) entries.push_back(std::move(entry));
    }
    // Filtering comes before this cut, so latest means the newest whole or damaged entry, not one
    // still being built. It relies on ReadEntries listing the oldest first; the size test also
    // keeps end() - 1 off an empty list.
    if (latest && entries.size() > 1) entries.erase(entries.begin(), entries.end() - 1);

    std::vector<EntryVerification> results;
    for (const EntryInfo& entry : entries) {
        EntryVerification result;
        result.name = entry.name;
        result.kind = entry.kind;
        if (entry.state != EntryState::Ok) {
            result.backup = entry.path;
            result.outcome.problems = entry.problems;
            if (result.outcome.problems.empty()) result.outcome.problems.push_back("the entry is damaged");
        } else {
            result.backup = entry.path + "/" + (entry.kind == "postgresql" ? kPgBackupName : kSqliteBackupName);
            // A copy for this entry, so that switching the restore check off for one SQLite entry
            // leaves it on for the PostgreSQL entries after it.
            VerifyOptions entryOptions = options;
            // A restore check is for PostgreSQL backups only.
            if (entry.kind != "postgresql") entryOptions.restoreCheck = false;
            result.outcome = VerifyAnyBackup(result.backup, entryOptions);
        }
        results.push_back(std::move(result));
    }
    return results;
}

nlohmann::json EntryVerificationJson(const EntryVerification& entry) {
    // An empty kind is written as null, so a reader can tell an unknown kind from a named one.
    return {{"entry", entry.name},
            {"kind", entry.kind.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.kind)},
            {"backup", entry.backup},
            {"ok", entry.outcome.ok},
            {"passed", entry.outcome.passed},
            {"problems", entry.outcome.problems}};
}

}  // namespace ctl
