// The backup target on an SQLite file: the announcement in the clock file,
// the copy from one snapshot (DbCopy.h).
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "platform/frameutil/BackupClockSource.h"
#include "tools/common/Sqlite.h"
#include "tools/ctl/BackupTarget.h"
#include "tools/ctl/DbCopy.h"
#include "tools/ctl/HoldCheck.h"
#include "tools/ctl/Manifest.h"

namespace ctl {

namespace {

using Announcement = FrameUtil::SqliteBackupClock::Announcement;

// Announce, ReadAnnouncement and ClearOwn report through this, so a new field must be copied here
// to reach their callers.
AnnouncementState StateOf(const Announcement& announcement) {
    AnnouncementState state;
    state.present = announcement.present;
    state.backupId = announcement.backupId;
    state.clock = announcement.clock;
    return state;
}

// Whether the database can be opened and read; the reason otherwise.
std::string CheckSourceDb(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "no database at " + path;
    try {
        tools::SqliteDb db(path, SQLITE_OPEN_READONLY, 2000);
        // SQLite reads the file only when first queried, so opening alone would not notice a file
        // that is no database.
        db.QueryInt("SELECT COUNT(*) FROM sqlite_master");
    } catch (const std::exception& e) {
        return "cannot read the database " + path + ": " + e.what();
    }
    return std::string();
}

std::int64_t UnixSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string GatePath() {
    const char* path = std::getenv("DBBACKUPCTL_TEST_COPY_GATE");
    // A std::string must not be built from a null pointer, which getenv() gives for an unset
    // variable.
    return path != nullptr ? path : "";
}

// One backup of one SQLite file, as steps that hand on state through the members. FixSnapshot
// creates m_copier; Copy uses it up and fills m_copy; Verify, Publish and Discard work on m_copy;
// WriteManifest reads the published file. In WAL mode Complete makes the copy, otherwise
// FixSnapshot has made it already and Complete only reports how it went. The members have no lock,
// so the steps must not run at the same time.
class SqliteTarget : public BackupTarget {
public:
    SqliteTarget(std::string dbPath, std::string clockDbPath, std::string outPath)
        : m_dbPath(std::move(dbPath)), m_clockDbPath(std::move(clockDbPath)), m_outPath(std::move(outPath)) {}

    std::string ClockPlace() const override { return m_clockDbPath; }

    dbbackup::Status Check() override {
        // Each test runs only while problem is empty: the first failure is the one reported, and
        // the clock database is not touched until the output paths and the source have passed.
        std::string problem = CheckOutPath(m_outPath);
        if (problem.empty()) {
            const std::string manifest = ManifestPath(m_outPath);
            struct stat st;
            if (::lstat(manifest.c_str(), &st) == 0) problem = "a manifest exists already at " + manifest;
        }
        if (problem.empty()) problem = CheckSourceDb(m_dbPath);
        if (problem.empty()) {
            std::string error;
            if (FrameUtil::SqliteBackupClock::Prepare(m_clockDbPath, &error) != 0) {
                problem = "cannot use the clock database: " + error;
            }
        }
        if (problem.empty()) return dbbackup::Status::Ok();
        return dbbackup::Status::Failed(problem);
    }

    dbbackup::Status Announce(const std::string& backupId, std::int64_t agoSeconds) override {
        bool announced = false;
        Announcement existing;
        std::string error;
        // Dated back by agoSeconds: at second 1000 with 30 the announcement says 970.
        const std::uint32_t rc = FrameUtil::SqliteBackupClock::AnnounceExclusive(
            m_clockDbPath, UnixSeconds() - agoSeconds, backupId, static_cast<std::int32_t>(kHoldEndsClock), announced,
            existing, &error);
        if (rc != 0) return dbbackup::Status::Failed(error);
        // No error, but another announcement stands: Busy carries its description and keeps this
        // apart from Failed.
        if (!announced) return dbbackup::Status::Busy(DescribeAnnouncement(StateOf(existing)));
        return dbbackup::Status::Ok();
    }

    dbbackup::Result<AnnouncementState> ReadAnnouncement() override {
        Announcement announcement;
        std::string error;
        if (FrameUtil::SqliteBackupClock::ReadAnnouncement(m_clockDbPath, announcement, &error) != 0) {
            return dbbackup::Status::Failed("the backup clock cannot be read: " + error);
        }
        return StateOf(announcement);
    }

    dbbackup::Result<AnnouncementState> ClearOwn(const std::string& backupId) override {
        // The database may be busy for a moment with the hosts' writers.
        std::string error;
        // Ten tries with 300 ms after each failed one, so about 3 seconds of sleeping at most
        // besides the calls; the last error is returned.
        for (int attempt = 0; attempt < 10; ++attempt) {
            bool cleared = false;
            Announcement found;
            if (FrameUtil::SqliteBackupClock::ClearOwn(m_clockDbPath, backupId, cleared, found, &error) == 0) {
                // Finding something else than our announcement is no error: an empty state means
                // cleared, otherwise the caller gets what stood there.
                return cleared ? AnnouncementState{} : StateOf(found);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return dbbackup::Status::Failed(error);
    }

    dbbackup::Status Prepare(const std::atomic<bool>&, const NoteFn&) override { return dbbackup::Status::Ok(); }

    dbbackup::Status FixSnapshot(const std::atomic<bool>& interrupted,
                                 std::chrono::steady_clock::time_point holdDeadline, const NoteFn& note,
                                 std::chrono::milliseconds) override {
        m_copier = std::make_unique<SnapshotCopier>();
        std::string error;
        if (!m_copier->Begin(m_dbPath, m_outPath, interrupted, holdDeadline, error)) {
            // Without a copier a later Complete fails with "the copy has no snapshot" instead of
            // using one that did not begin.
            m_copier.reset();
            return dbbackup::Status::Failed(error);
        }
        // Kept in members because Copy drops the copier, while ReportDetails needs these later.
        m_journalMode = m_copier->JournalMode();
        m_walAtSnapshot = m_copier->WalBytes();
        // In WAL mode readers do not block writers, so the copy can wait for Complete.
        if (m_copier->Wal()) return dbbackup::Status::Ok();
        // Outside WAL mode the reader's lock keeps every writer from
        // committing: the hosts stay held for the whole copy, which must be
        // done while the hold stands.
        m_heldForCopy = true;
        note("the database is not in WAL mode (journal mode " + m_copier->JournalMode() +
             "): the hosts stay held for the whole copy");
        return Copy(interrupted, holdDeadline);
    }

    dbbackup::Status Complete(const std::atomic<bool>& interrupted,
                              std::optional<std::chrono::steady_clock::time_point> limit, const NoteFn&,
                              std::chrono::milliseconds) override {
        // The copier is gone by now, so calling Copy again would report a missing snapshot instead
        // of how the copy went.
        if (m_heldForCopy) return CopyStatus();
        // No limit becomes the latest time point there is, a deadline that does not come.
        return Copy(interrupted, limit.value_or(std::chrono::steady_clock::time_point::max()));
    }

    CopyCheck Verify(const std::atomic<bool>& interrupted) override {
        const VerifyReport report = VerifyCopy(m_copy, interrupted);
        CopyCheck outcome;
        if (!report.ok) outcome.status = dbbackup::Status::Failed(report.error);
        std::string counts;
        for (const auto& table : report.rows) {
            // The separator goes before each table but the first: two tables give "a 3, b 5".
            if (!counts.empty()) counts += ", ";
            counts += table.first + " " + std::to_string(table.second);
        }
        // Text and JSON are filled for a failed check too, so the report can show what was found.
        outcome.text = "integrity_check " + report.integrity + "; rows: " + counts;
        outcome.json = {{"integrity_check", report.integrity}, {"rows", report.rows}};
        return outcome;
    }

    nlohmann::json ReportDetails() const override {
        nlohmann::json details = nlohmann::json::object();
        if (m_journalMode.empty()) return details;
        details["journal_mode"] = m_journalMode;
        details["hosts_held_for"] = m_heldForCopy ? "copy" : "snapshot";
        details["wal_bytes_at_snapshot"] = m_walAtSnapshot;
        // The starting -1 becomes null, which keeps a copy that has not ended apart from a size of
        // 0.
        details["wal_bytes_at_end"] = m_walAtEnd >= 0 ? nlohmann::json(m_walAtEnd) : nlohmann::json(nullptr);
        return details;
    }

    dbbackup::Status Publish() override {
        std::string error;
        // Remembered for Discard, which must leave a published copy alone.
        m_published = PublishCopy(m_copy, m_outPath, error);
        if (!m_published) return dbbackup::Status::Failed(error);
        return dbbackup::Status::Ok();
    }

    void Discard() override {
        // The copier goes first, giving up its snapshot before the copy is thrown away.
        m_copier.reset();
        if (!m_published) DiscardCopy(m_copy);
    }

    dbbackup::Result<std::string> WriteManifest(const nlohmann::json& report) override {
        // Every table of the backup as verify counts them, the emptied
        // announcement table among them (the copy's checks leave it out).
        try {
            // Counts the rows in the file at m_outPath, so Publish must have succeeded first.
            return ctl::WriteManifest(m_outPath, report, CountTableRows(m_outPath));
        } catch (...) {
            return dbbackup::Status::FromCurrentException();
        }
    }

private:
    // The rest of the copy from the snapshot that FixSnapshot fixed.
    dbbackup::Status Copy(const std::atomic<bool>& interrupted, std::chrono::steady_clock::time_point deadline) {
        // The case after a failed Begin and after an earlier Copy.
        if (!m_copier) return dbbackup::Status::Failed("the copy has no snapshot");
        std::int64_t walAtEnd = 0;
        m_copy = m_copier->Finish(interrupted, deadline, walAtEnd, m_gatePath);
        // Not reached when there was no snapshot, so m_walAtEnd stays -1 then.
        m_walAtEnd = walAtEnd;
        // Dropped whether or not Finish succeeded, so the snapshot is not held through Verify and
        // Publish.
        m_copier.reset();
        return CopyStatus();
    }

    // How the copy went.
    dbbackup::Status CopyStatus() const {
        if (!m_copy.ok) return dbbackup::Status::Failed(m_copy.error);
        return dbbackup::Status::Ok();
    }

    std::string m_dbPath;
    std::string m_clockDbPath;
    std::string m_outPath;
    // A seam for tests that need a copy to last while the hosts write (see
    // SnapshotCopier::Finish).
    const std::string m_gatePath = GatePath();
    std::unique_ptr<SnapshotCopier> m_copier;  // holds the snapshot from FixSnapshot to the end of the copy
    SnapshotCopy m_copy;
    std::string m_journalMode;  // of the source, as the snapshot found it
    bool m_heldForCopy = false;  // not WAL: copied while the hosts were held
    std::int64_t m_walAtSnapshot = 0;
    std::int64_t m_walAtEnd = -1;  // -1 until the copy ended
    bool m_published = false;
};

}  // namespace

// Touches no file: the constructor stores the paths and reads the gate variable, and Check is
// where the paths are tested.
std::unique_ptr<BackupTarget> MakeSqliteTarget(std::string dbPath, std::string clockDbPath, std::string outPath) {
    return std::make_unique<SqliteTarget>(std::move(dbPath), std::move(clockDbPath), std::move(outPath));
}

}  // namespace ctl
