// The backup target on a PostgreSQL server: the announcement in a table of
// the clock database, read with the server's own clock; an advisory lock
// that keeps other controllers out for the whole backup; and the backup in
// two halves around the hold:
//
//  - before the announcement: a replication slot of this backup's own
//    (PgSlot.h), then pg_basebackup into a directory of this run's own
//    beside the out path, with no host held;
//  - while every host is clean: the snapshot for the row counts, the restore
//    point named after the backup and a WAL switch (PgCleanPoint.h);
//  - after the release: the WAL up to the restore point through the slot,
//    the row counts, the recovery settings (PgWalFetch.h), the slot dropped;
//    then pg_verifybackup and, with --verify=restore, a restore on a scratch
//    server (PgRestoreCheck.h), and the rename to the out path.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "platform/frameutil/PgSession.h"
#include "tools/common/PgAnnouncement.h"
#include "tools/ctl/BackupTarget.h"
#include "tools/ctl/DbCopy.h"
#include "tools/ctl/HoldCheck.h"
#include "tools/ctl/Manifest.h"
#include "tools/ctl/OwnedTemp.h"
#include "tools/ctl/PgBaseBackup.h"
#include "tools/ctl/PgCleanPoint.h"
#include "tools/ctl/PgRestoreCheck.h"
#include "tools/ctl/PgSlot.h"
#include "tools/ctl/PgWalFetch.h"

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

AnnouncementState StateOf(const std::optional<tools::PgAnnouncementRow>& row) {
    AnnouncementState state;
    if (row) {
        state.present = true;
        state.backupId = row->backupId;
        state.clock = row->ageSeconds;
    }
    return state;
}

bool FsyncDir(const std::string& dir, std::string& error) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        error = "cannot sync the directory " + dir + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

// How long a step without a deadline of its own may take at most.
constexpr std::chrono::hours kNoLimit(24);
// Bounds each statement of the row counts (and its connect).
constexpr std::chrono::hours kCountLimit(1);

// How often the base backup's progress shows.
constexpr std::chrono::seconds kProgressEvery(1);

std::int64_t MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class PgTarget : public BackupTarget {
public:
    PgTarget(std::string dbConnInfo, std::string clockConnInfo, std::string outPath, std::string binDir,
             bool verifyRestore, std::string backupId)
        : m_dbConnInfo(std::move(dbConnInfo)),
          m_clockConnInfo(std::move(clockConnInfo)),
          m_outPath(std::move(outPath)),
          m_binDir(std::move(binDir)),
          m_verifyRestore(verifyRestore),
          m_slotId(std::move(backupId)) {}

    std::string ClockPlace() const override { return FrameUtil::DescribePgConnInfo(m_clockConnInfo); }

    dbbackup::Status Check() override {
        return CheckAll();
    }

    dbbackup::Status Announce(const std::string& backupId, std::int64_t agoSeconds) override {
        m_backupId = backupId;
        // The lock was taken in Prepare, before anything else: while it is
        // held no other controller gets as far as the announcement, whatever
        // the table says.
        if (!m_lockStatus.ok()) return m_lockStatus;
        try {
            tools::PgAnnounce(m_clockConnInfo, backupId, agoSeconds, kHoldEndsClock);
            return dbbackup::Status::Ok();
        } catch (const tools::PgAnnouncementConflict& e) {
            m_lock.reset();
            return dbbackup::Status::Busy(DescribeAnnouncement(StateOf(e.Other())));
        } catch (const tools::PgError& e) {
            m_lock.reset();
            return dbbackup::Status::Failed(e.what());
        }
    }

    dbbackup::Result<AnnouncementState> ReadAnnouncement() override {
        // Without the lock another controller could announce over this
        // backup: the hold is no longer this controller's to vouch for.
        if (m_lock && !m_lock->StillHeld()) {
            return dbbackup::Status::Unavailable("the backup lock in " + ClockPlace() +
                                                 " was lost with its connection");
        }
        try {
            return StateOf(tools::PgReadAnnouncement(m_clockConnInfo));
        } catch (const tools::PgError& e) {
            return dbbackup::Status::Failed(std::string("the backup clock cannot be read: ") + e.what());
        }
    }

    dbbackup::Result<AnnouncementState> ClearOwn(const std::string& backupId) override {
        // A server that is briefly away (a restart) gets a few seconds.
        std::string error;
        for (int attempt = 0; attempt < 6; ++attempt) {
            try {
                if (tools::PgClearOwn(m_clockConnInfo, backupId)) return AnnouncementState{};
                return StateOf(tools::PgReadAnnouncement(m_clockConnInfo));
            } catch (const tools::PgError& e) {
                error = e.what();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return dbbackup::Status::Failed(error);
    }

    // Before the announcement: the backup lock (a controller that does not
    // get it takes nothing and is refused at the announcement), the end of
    // the slots that controllers which died left, the slot of this backup,
    // then the base backup.
    dbbackup::Status Prepare(const std::atomic<bool>& interrupted, const NoteFn& note) override {
        try {
            m_lock = tools::PgBackupLock::TryAcquire(m_clockConnInfo);
            if (!m_lock) m_lockStatus = dbbackup::Status::Busy("another controller holds the backup lock");
        } catch (const tools::PgError& e) {
            m_lockStatus = dbbackup::Status::Failed(e.what());
        }
        if (!m_lockStatus.ok()) return dbbackup::Status::Ok();
        return TakeBaseBackup(interrupted, note);
    }

    // While every host is clean: the snapshot of the row counts (taken by
    // its first statement), then the restore point and the WAL switch.
    dbbackup::Status FixSnapshot(const std::atomic<bool>& interrupted, Clock::time_point, const NoteFn&,
                                 std::chrono::milliseconds) override {
        if (interrupted.load()) return dbbackup::Status::Interrupted("interrupted");
        std::string error;
        const Clock::time_point start = Clock::now();
        if (!m_snapshot->Fix(error)) return dbbackup::Status::Failed(error);
        if (!PgMarkRestorePoint(m_slot->Session(), PgRestorePointName(m_backupId), m_point, error)) {
            return dbbackup::Status::Failed(error);
        }
        m_timings["clean_point_ms"] = MillisSince(start);
        return dbbackup::Status::Ok();
    }

    // After the release: the WAL up to the restore point, the row counts of
    // the clean point, the recovery settings; the slot is dropped.
    dbbackup::Status Complete(const std::atomic<bool>& interrupted, std::optional<Clock::time_point> limit,
                              const NoteFn& note, std::chrono::milliseconds) override {
        return CompleteCopy(interrupted, limit, note);
    }

    CopyCheck Verify(const std::atomic<bool>& interrupted) override {
        CopyCheck outcome;
        const PgRunResult run = RunPgVerifyBackup(m_partial->Path(), m_binDir, &interrupted);
        if (!run.ok) outcome.status = dbbackup::Status::Failed(run.error);
        outcome.text = run.ok ? "pg_verifybackup ok" : "pg_verifybackup failed";
        outcome.json = {{"pg_verifybackup", run.ok ? "ok" : "failed"},
                        {"rows", m_counts},
                        {"restore_point", PointJson()},
                        {"restore", nullptr}};
        if (run.ok && m_verifyRestore) {
            // The copy goes beside the out path too, as a temporary of this
            // controller's own: one it leaves when it is killed is removed
            // like any other (OwnedTemp.h).
            std::string error;
            std::unique_ptr<OwnedTemp> scratch = OwnedTemp::Create(m_outPath, TempKind::Directory, error);
            if (!scratch) {
                outcome.status = dbbackup::Status::Failed("no room for the restore check: " + error);
                return outcome;
            }
            PgRestoreCheckOptions options;
            options.backupDir = m_partial->Path();
            options.scratchDir = scratch->Path();
            options.binDir = m_binDir;
            options.dbConnInfo = m_dbConnInfo;
            options.restorePoint = m_point.name;
            for (const auto& count : m_counts) options.tables.push_back(count.first);
            options.expected = m_counts;
            options.interrupt = &interrupted;
            const PgRestoreCheckResult restore = RunPgRestoreCheck(options);
            scratch->Remove(error);
            outcome.json["restore"] = restore.Json();
            outcome.status = restore.ok ? dbbackup::Status::Ok() : dbbackup::Status::Failed(restore.error);
            outcome.text += restore.ok ? "; restored on a scratch server to " + m_point.name + ", rows equal"
                                       : "; the restore check failed";
        }
        if (outcome.status.ok()) outcome.text += "; rows: " + DescribeRows();
        return outcome;
    }

    // How the hosts were held and what the long steps took.
    nlohmann::json ReportDetails() const override {
        nlohmann::json details = {{"hosts_held_for", "restore_point"},
                                  {"slot", m_slotName.empty() ? nlohmann::json(nullptr) : nlohmann::json(m_slotName)},
                                  {"restore_point", PointJson()}};
        for (const auto& timing : m_timings) details[timing.first] = timing.second;
        return details;
    }

    dbbackup::Status Publish() override {
        // The rename never replaces: something that appeared at the out path
        // meanwhile stays, and the backup stays ours to discard.
        const std::string partial = m_partial->Path();
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, m_outPath.c_str(), RENAME_NOREPLACE) != 0) {
            return dbbackup::Status::Failed("cannot rename " + partial + " to " + m_outPath + ": " +
                                            std::strerror(errno));
        }
        m_partial.reset();
        std::string error;
        if (!FsyncDir(std::filesystem::path(m_outPath).parent_path().string(), error)) {
            return dbbackup::Status::Failed(error);
        }
        return dbbackup::Status::Ok();
    }

    // OUT.manifest.json beside the backup: the row counts of the clean
    // point, the restore point, and the report. The files themselves are in
    // pg_basebackup's own manifest (OUT/backup_manifest, with checksums of
    // every file and the WAL range), which pg_verifybackup checks.
    dbbackup::Result<std::string> WriteManifest(const nlohmann::json& report) override {
        try {
            return WriteDirectoryManifest(m_outPath,
                                          {{"format", "postgresql base backup"},
                                           {"pg_manifest", "backup_manifest"},
                                           {"wal", kPgBackupWalDir},
                                           {"restore_point", PointJson()},
                                           {"tables", m_counts},
                                           {"timings", m_timings}},
                                          report);
        } catch (...) {
            return dbbackup::Status::FromCurrentException();
        }
    }

    void Discard() override {
        // The slot never outlives its backup.
        m_snapshot.reset();
        if (m_slot) m_slot->Drop();
        m_slot.reset();
        if (!m_partial) return;
        // Only the directory this run made, not one that took its name.
        std::string ignored;
        m_partial->Remove(ignored);
        m_partial.reset();
    }

private:
    // What Check checks.
    dbbackup::Status CheckAll() {
        std::string problem = CheckOutPath(m_outPath, TempKind::Directory);
        if (!problem.empty()) return dbbackup::Status::Failed(problem);
        struct stat st;
        if (::lstat(ManifestPath(m_outPath).c_str(), &st) == 0) {
            return dbbackup::Status::Failed("a manifest exists already at " + ManifestPath(m_outPath));
        }
        std::string error;
        if (!FrameUtil::CheckPgConnInfo(m_dbConnInfo, error)) return dbbackup::Status::Failed("--db: " + error);
        if (!FrameUtil::CheckPgConnInfo(m_clockConnInfo, error)) return dbbackup::Status::Failed("--clock: " + error);
        FrameUtil::PgSession db(m_dbConnInfo);
        if (!db.Connect()) {
            return dbbackup::Status::Failed("cannot reach the database " +
                                            FrameUtil::DescribePgConnInfo(m_dbConnInfo) + ": " + db.Error());
        }
        problem = PgCheckReplicationReady(db);
        if (!problem.empty()) return dbbackup::Status::Failed(problem);
        if (m_binDir.empty()) {
            const int major = PgServerMajor(m_dbConnInfo);
            std::vector<const char*> programs{"pg_basebackup", "pg_verifybackup", "pg_receivewal"};
            if (m_verifyRestore) programs.push_back("pg_ctl");
            for (const char* program : programs) {
                if (FindPgProgram(program, major).empty()) {
                    return dbbackup::Status::Failed(std::string(program) +
                                                    " not found (server version directory, PATH)");
                }
            }
        }
        try {
            tools::PgPrepareAnnouncement(m_clockConnInfo);
        } catch (const tools::PgError& e) {
            return dbbackup::Status::Failed("cannot use the clock database " + ClockPlace() + ": " + e.what());
        }
        return dbbackup::Status::Ok();
    }


    // The slots that controllers which died left dropped, this backup's
    // slot, then the base backup into the directory beside the out path.
    dbbackup::Status TakeBaseBackup(const std::atomic<bool>& interrupted, const NoteFn& note) {
        const std::chrono::milliseconds progressEvery = kProgressEvery;
        FrameUtil::PgSession session(m_dbConnInfo);
        std::string error;
        for (const std::string& slot : PgDropLeftoverSlots(session, error)) {
            note("dropped the replication slot " + slot + ", left by a controller that ended");
        }
        if (!error.empty()) return dbbackup::Status::Failed(error);
        session.Close();
        m_slot = PgBackupSlot::Create(m_dbConnInfo, PgSlotName(m_slotId), error);
        if (!m_slot) return dbbackup::Status::Failed(error);
        m_slotName = m_slot->Name();
        note("replication slot " + m_slot->Name() + " keeps the WAL from now until the backup has it");

        // The directory beside the out path, locked as this controller's
        // until it is published or removed (OwnedTemp.h).
        m_partial = OwnedTemp::Create(m_outPath, TempKind::Directory, error);
        if (!m_partial) return dbbackup::Status::Failed(error);
        PgBaseBackupOptions options;
        options.connInfo = m_dbConnInfo;
        options.outDir = m_partial->Path();
        options.outDirMade = true;
        options.binDir = m_binDir;
        options.walKeptBySlot = true;
        options.interrupt = &interrupted;
        options.limit = kNoLimit;
        Clock::time_point nextProgress = Clock::now();
        options.onProgress = [&](const PgBackupProgress& p) {
            if (Clock::now() < nextProgress) return;
            nextProgress = Clock::now() + progressEvery;
            const long long percent = p.totalKb > 0 ? p.doneKb * 100 / p.totalKb : 0;
            note("pg_basebackup: " + std::to_string(p.doneKb) + "/" + std::to_string(p.totalKb) + " kB (" +
                 std::to_string(percent) + "%)");
        };
        const Clock::time_point start = Clock::now();
        const PgRunResult run = RunPgBaseBackup(options);
        m_timings["base_backup_ms"] = MillisSince(start);
        if (!run.ok) return dbbackup::Status::Failed(run.error);
        // Logged in now, so that the hold pays for no login.
        m_snapshot = PgSnapshotCounts::Connect(m_dbConnInfo, kCountLimit, error);
        if (!m_snapshot) return dbbackup::Status::Failed(error);
        return dbbackup::Status::Ok();
    }

    // What Complete does.
    dbbackup::Status CompleteCopy(const std::atomic<bool>& interrupted, std::optional<Clock::time_point> limit,
                                  const NoteFn& note) {
        note("fetching the WAL up to the restore point " + m_point.name + " (" + m_point.lsn + ")");
        PgWalFetchOptions fetch;
        fetch.connInfo = m_dbConnInfo;
        fetch.slot = m_slot->Name();
        fetch.endLsn = m_point.endLsn;
        fetch.lastSegment = m_point.lastSegment;
        fetch.backupDir = m_partial->Path();
        fetch.binDir = m_binDir;
        fetch.interrupt = &interrupted;
        fetch.limit = !limit ? std::chrono::milliseconds(kNoLimit)
                             : std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Clock::now());
        if (fetch.limit.count() <= 0) return dbbackup::Status::Failed("no time left to fetch the WAL (--copy-limit)");
        Clock::time_point start = Clock::now();
        const PgRunResult wal = RunPgWalFetch(fetch);
        m_timings["wal_fetch_ms"] = MillisSince(start);
        if (!wal.ok) return dbbackup::Status::Failed(wal.error);
        std::string error = m_slot->Drop();
        if (!error.empty()) return dbbackup::Status::Failed(error);
        start = Clock::now();
        const bool counted = m_snapshot->Count(m_counts, error);
        m_timings["row_count_ms"] = MillisSince(start);
        m_snapshot.reset();
        if (!counted) return dbbackup::Status::Failed(error);
        error = PgWriteRecoverySettings(m_partial->Path(), m_point.name);
        if (!error.empty()) return dbbackup::Status::Failed(error);
        return dbbackup::Status::Ok();
    }

    nlohmann::json PointJson() const {
        if (m_point.name.empty()) return nullptr;
        return {{"name", m_point.name}, {"lsn", m_point.lsn}, {"wal_end_lsn", m_point.endLsn}};
    }

    std::string DescribeRows() const {
        std::string text;
        for (const auto& count : m_counts) {
            if (!text.empty()) text += ", ";
            text += count.first + " " + std::to_string(count.second);
        }
        return text.empty() ? "no tables" : text;
    }

    std::string m_dbConnInfo;
    std::string m_clockConnInfo;
    std::string m_outPath;
    std::string m_binDir;
    bool m_verifyRestore = false;
    std::string m_backupId;
    std::string m_slotId;       // the backup id as known before the announcement: the slot's name
    std::string m_slotName;     // for the report, also after the slot is gone
    // Why this controller has no backup lock: kBusy when another holds it,
    // another code when it could not even be asked for; ok when it has it.
    dbbackup::Status m_lockStatus;
    std::unique_ptr<tools::PgBackupLock> m_lock;  // held from the announcement to the end of the backup
    std::unique_ptr<PgBackupSlot> m_slot;          // from before the base backup until the WAL is fetched
    std::unique_ptr<PgSnapshotCounts> m_snapshot;  // from the clean point until the rows are counted
    PgRestorePoint m_point;
    PgRowCounts m_counts;
    std::map<std::string, std::int64_t> m_timings;  // ms of the long steps, for the manifest
    std::unique_ptr<OwnedTemp> m_partial;          // the backup directory until it is published
};

}  // namespace

std::unique_ptr<BackupTarget> MakePgTarget(std::string dbConnInfo, std::string clockConnInfo, std::string outPath,
                                           std::string binDir, bool verifyRestore, std::string backupId) {
    return std::make_unique<PgTarget>(std::move(dbConnInfo), std::move(clockConnInfo), std::move(outPath),
                                      std::move(binDir), verifyRestore, std::move(backupId));
}

}  // namespace ctl
