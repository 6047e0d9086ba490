/*
 * Renders one backup run in two forms from the same settings, host calls and outcome: BuildReport
 * returns a JSON object, PrintText writes text to a stream. For the text, HostRow turns each call
 * into a table row and collects problem lines, PrintTable aligns the rows, and PrintBackupLines
 * and PrintReleaseLines add the summary. Both forms read outcome.cancel by the index of the call,
 * so it needs an entry for each call, in the same order. No state is kept between calls.
 */
#include "tools/ctl/BackupReport.h"

#include <algorithm>
#include <cstdint>

namespace ctl {
namespace road {

namespace {

// Works in two passes: the first finds the widest cell of each column, in bytes, the second pads
// to it plus two spaces. In a column 6 wide, "host" gets 6 - 4 + 2 = 4 spaces. Rows may differ in
// length, and the last cell of a row gets no padding, so lines have no added trailing blanks.
void PrintTable(std::FILE* out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

// A time of 0 or less counts as a step that was not reached and becomes null, so a reader never
// takes it for a moment in 1970.
nlohmann::json MillisOrNull(std::int64_t ms) {
    return ms > 0 ? nlohmann::json(ms) : nlohmann::json(nullptr);
}

// The handles that held a host up, for the report: null when the host was
// not asked, or did not give its listing.
nlohmann::json HoldingJson(const HostCall& call) {
    if (!call.listingAsked || call.listingStatus != ListingStatus::Listed) return nullptr;
    return call.listing.Holding();
}

}  // namespace

// Rounds to one decimal: 12.34 gives "12.3s". snprintf cuts the text at the buffer's size.
std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fs", seconds);
    return text;
}

// The keys are the same for every outcome; a value that does not apply is null rather than left
// out, so a reader can look up each key without testing for it first.
nlohmann::json BuildReport(const BackupSettings& settings, const std::vector<HostCall>& calls,
                           const Outcome& outcome) {
    nlohmann::json report;
    report["result"] = ResultWord(outcome.result);
    report["backup_id"] = settings.backupId;
    report["out"] = outcome.published ? nlohmann::json(settings.outPath) : nlohmann::json(nullptr);
    report["manifest"] =
        outcome.manifestPath.empty() ? nlohmann::json(nullptr) : nlohmann::json(outcome.manifestPath);
    report["announced_at_ms"] = outcome.announced ? nlohmann::json(outcome.announcedAtMs) : nlohmann::json(nullptr);
    report["clean_at_ms"] = MillisOrNull(outcome.cleanAtMs);
    report["snapshot_at_ms"] = MillisOrNull(outcome.snapshotAtMs);
    report["copied_at_ms"] = MillisOrNull(outcome.copiedAtMs);
    report["released_at_ms"] = MillisOrNull(outcome.releasedAtMs);
    report["verified"] = outcome.verifyRan ? outcome.verify.json : nlohmann::json(nullptr);
    // An empty object counts as no database details and becomes null too.
    report["database"] =
        outcome.database.is_object() && !outcome.database.empty() ? outcome.database : nlohmann::json(nullptr);
    // The order of the tests matters: without an announcement there was nothing to clear, and a
    // failed clear is reported before otherAnnouncement is looked at. Only when neither applies
    // and no other backup's announcement is present does it say "cleared".
    if (!outcome.announced) {
        report["clear"] = nullptr;
    } else if (!outcome.clear.ok()) {
        report["clear"] = "not cleared: " + outcome.clear.message();
    } else if (outcome.otherAnnouncement.present) {
        report["clear"] = "left alone: " + DescribeAnnouncement(outcome.otherAnnouncement);
    } else {
        report["clear"] = "cleared";
    }
    report["exit_code"] = ExitCode(outcome.result);
    nlohmann::json hosts = nlohmann::json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const HostCall& call = calls[i];
        // The fields of call.answer are used only in this state; in the others they become null.
        const bool answered = call.state == HostCall::State::Answered;
        nlohmann::json host;
        host["name"] = call.target.label;
        host["socket"] = call.target.address;
        host["proc_id"] = answered ? nlohmann::json(call.answer.procId) : nlohmann::json(nullptr);
        host["proc_handle"] = answered ? nlohmann::json(call.answer.procHandle) : nlohmann::json(nullptr);
        host["answer"] = answered ? nlohmann::json(call.answer.result) : nlohmann::json(nullptr);
        // The cast drops the fraction of a millisecond: 1.2345 s becomes 1234. A host that was not
        // asked has no wait, which null keeps apart from a wait of 0.
        host["wait_ms"] = call.state == HostCall::State::NotAsked
                              ? nlohmann::json(nullptr)
                              : nlohmann::json(static_cast<std::int64_t>(call.waitedSeconds * 1000));
        host["cancel"] = CancelText(outcome.cancel[i]);
        host["holding"] = HoldingJson(call);
        host["listing_error"] = call.listingAsked && call.listingStatus != ListingStatus::Listed
                                    ? nlohmann::json(call.listingError)
                                    : nlohmann::json(nullptr);
        hosts.push_back(host);
    }
    report["hosts"] = hosts;
    return report;
}

// Keeps "-" (not asked) apart from "none" (listed, nothing holding). Two handles a and b give
// "a,b", or "a,b,..." when the listing left some out.
std::string HoldingText(const HostCall& call) {
    if (!call.listingAsked) return "-";
    if (call.listingStatus == ListingStatus::NotAvailable) return "listing not available";
    if (call.listingStatus != ListingStatus::Listed) return "listing failed";
    const std::vector<std::string> holding = call.listing.Holding();
    if (holding.empty()) return "none";
    std::string text;
    for (const std::string& handle : holding) text += (text.empty() ? "" : ",") + handle;
    if (call.listing.omitted > 0) text += ",...";
    return text;
}

namespace {

// One host's row of the table (with the "held up by" column when
// anyListing), and what to tell of it below the table into problems.
std::vector<std::string> HostRow(const HostCall& call, const HostCancel& cancel, bool anyListing,
                                 std::vector<std::string>& problems) {
    const bool sent = cancel.state == HostCancel::State::Sent;
    // The cells follow the header in PrintText: host, proc id, proc handle, result, wait, cancel.
    // The switch fills them by index, so a column added or moved there must be changed here too;
    // what a state leaves alone stays "-".
    std::vector<std::string> row = {call.target.label, "-", "-", "", "-", sent ? "sent" : "failed"};
    switch (call.state) {
        case HostCall::State::Answered:
            row[1] = std::to_string(call.answer.procId);
            row[2] = std::to_string(call.answer.procHandle);
            row[3] = DescribeResult(call.answer.result);
            row[4] = Seconds(call.waitedSeconds);
            break;
        case HostCall::State::Failed:
            row[3] = "unreachable";
            row[4] = Seconds(call.waitedSeconds);
            problems.push_back(call.target.label + ": " + call.error);
            break;
        case HostCall::State::Waiting:
            row[3] = "no answer";
            row[4] = Seconds(call.waitedSeconds);
            break;
        case HostCall::State::NotAsked:
            // A host can fail before it is asked: an error in this state makes it "unreachable",
            // with its text below the table. No wait is shown, and the cancel cell is reset
            // because "failed" would be misleading.
            row[3] = call.error.empty() ? "not asked" : "unreachable";
            if (!call.error.empty()) problems.push_back(call.target.label + ": " + call.error);
            row[5] = "-";
            break;
    }
    // Comes last, in step with the header that PrintText extends under the same condition.
    if (anyListing) row.push_back(HoldingText(call));
    // A host that was not asked is left out here, as its missing cancel is no problem to report.
    if (!sent && call.state != HostCall::State::NotAsked) {
        problems.push_back(call.target.label + ": cancel " + CancelText(cancel));
    }
    if (call.listingAsked && call.listingStatus != ListingStatus::Listed) {
        problems.push_back(call.target.label + ": " + call.listingError);
    }
    return row;
}

// The lines on the backup: where it is, how long the hosts were held and
// how it was copied, or why none was taken.
void PrintBackupLines(std::FILE* out, const BackupSettings& settings, const Outcome& outcome) {
    // A published backup is reported with its path even when the result is not Ok; the reason then
    // follows at the end of this branch.
    if (outcome.published) {
        std::fprintf(out, "backup: %s (backup id %s)\n", settings.outPath.c_str(), settings.backupId.c_str());
        std::fprintf(out, "  every host clean at unix ms %lld; %s\n", static_cast<long long>(outcome.cleanAtMs),
                     outcome.verify.text.c_str());
        // Both times are in milliseconds, so 5000 to 6250 prints as 1.250s.
        std::fprintf(out, "  hosts held %.3fs (last clean answer to last cancel sent)\n",
                     static_cast<double>(outcome.releasedAtMs - outcome.cleanAtMs) / 1000.0);
        // A negative copySeconds means there is no copy time to tell, and the line is left out.
        if (outcome.copySeconds >= 0) {
            const nlohmann::json& db = outcome.database;
            // The type is tested first because value() throws on anything but an object; a missing
            // key falls back to "" and so reads as hosts writing.
            std::string how = db.is_object() && db.value("hosts_held_for", "") == "copy"
                                  ? "with the hosts held"
                                  : "with the hosts writing";
            if (db.is_object() && db.contains("wal_bytes_at_snapshot") && db["wal_bytes_at_end"].is_number()) {
                how += "; WAL " + std::to_string(db["wal_bytes_at_snapshot"].get<std::int64_t>()) + " -> " +
                       std::to_string(db["wal_bytes_at_end"].get<std::int64_t>()) + " bytes";
            }
            std::fprintf(out, "  copied in %.3fs from the snapshot, %s\n", outcome.copySeconds, how.c_str());
        }
        if (!outcome.manifestPath.empty()) std::fprintf(out, "  manifest: %s\n", outcome.manifestPath.c_str());
        if (outcome.result == Result::NotReleased) {
            std::fprintf(out, "not every host was released: %s\n", outcome.reason.c_str());
        } else if (outcome.result != Result::Ok) {
            std::fprintf(out, "%s\n", outcome.reason.c_str());
        }
    } else {
        std::fprintf(out, "no backup taken: %s\n", outcome.reason.c_str());
    }
}

// The lines on the release of the hosts: the announcement and cancel.
void PrintReleaseLines(std::FILE* out, const BackupSettings& settings, const std::string& clockPlace,
                       const Outcome& outcome, double totalSeconds) {
    // Tests in the same order as the "clear" value in BuildReport, so that text and JSON agree; a
    // change to one belongs in both.
    if (!outcome.clear.ok()) {
        std::fprintf(out, "the announcement could NOT be cleared in %s: %s\n", clockPlace.c_str(),
                     outcome.clear.message().c_str());
    } else if (outcome.otherAnnouncement.present) {
        std::fprintf(out, "the announcement in %s is no longer this backup's (%s); left alone\n",
                     clockPlace.c_str(), DescribeAnnouncement(outcome.otherAnnouncement).c_str());
    } else {
        std::fprintf(out, "announcement cleared in %s\n", clockPlace.c_str());
    }
    // The total is the number of configured hosts, not of those that were asked.
    std::fprintf(out, "cancel sent to %zu of %zu host(s); %s in all\n", outcome.cancelled,
                 settings.hosts.size(), Seconds(totalSeconds).c_str());
}

}  // namespace

void PrintText(std::FILE* out, const BackupSettings& settings, const std::string& clockPlace,
               const std::vector<HostCall>& calls, const Outcome& outcome, double totalSeconds) {
    // One host that was asked for its listing is enough to give every row the extra column; the
    // others show "-" in it.
    const bool anyListing =
        std::any_of(calls.begin(), calls.end(), [](const HostCall& call) { return call.listingAsked; });
    std::vector<std::vector<std::string>> rows = {{"host", "proc id", "proc handle", "result", "wait", "cancel"}};
    if (anyListing) rows[0].push_back("held up by");
    // Filled while the rows are built but printed after the table, so long error texts do not
    // widen its columns.
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        rows.push_back(HostRow(calls[i], outcome.cancel[i], anyListing, problems));
    }
    PrintTable(out, rows);
    for (const std::string& problem : problems) std::fprintf(out, "  %s\n", problem.c_str());
    std::fprintf(out, "\n");
    PrintBackupLines(out, settings, outcome);
    // Without an announcement there is nothing to clear, so the release lines, with the cancel
    // count and the total time, are left out.
    if (outcome.announced) PrintReleaseLines(out, settings, clockPlace, outcome, totalSeconds);
}

}  // namespace road
}  // namespace ctl
