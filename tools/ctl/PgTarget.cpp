// The backup target on a PostgreSQL server: the announcement in a table of
// the clock database, read with the server's own clock; an advisory lock
// that keeps other controllers out for the whole backup; the copy with
// pg_basebackup into a directory of this run's own beside the out path,
// checked with pg_verifybackup and then renamed to the out path.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/frameutil/PgSession.h"
#include "tools/common/PgAnnouncement.h"
#include "tools/ctl/BackupTarget.h"
#include "tools/ctl/DbCopy.h"
#include "tools/ctl/OwnedTemp.h"
#include "tools/ctl/PgBaseBackup.h"

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

// The hosts resume by themselves at 2400: an older announcement is stale.
constexpr std::int64_t kLiveForSeconds = 2400;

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

class PgTarget : public BackupTarget {
public:
    PgTarget(std::string dbConnInfo, std::string clockConnInfo, std::string outPath, std::string binDir)
        : m_dbConnInfo(std::move(dbConnInfo)),
          m_clockConnInfo(std::move(clockConnInfo)),
          m_outPath(std::move(outPath)),
          m_binDir(std::move(binDir)) {}

    std::string ClockPlace() const override { return FrameUtil::DescribePgConnInfo(m_clockConnInfo); }

    std::string Check() override {
        std::string problem = CheckOutPath(m_outPath, TempKind::Directory);
        if (!problem.empty()) return problem;
        std::string error;
        if (!FrameUtil::CheckPgConnInfo(m_dbConnInfo, error)) return "--db: " + error;
        if (!FrameUtil::CheckPgConnInfo(m_clockConnInfo, error)) return "--clock: " + error;
        FrameUtil::PgSession db(m_dbConnInfo);
        if (!db.Connect()) {
            return "cannot reach the database " + FrameUtil::DescribePgConnInfo(m_dbConnInfo) + ": " + db.Error();
        }
        if (m_binDir.empty()) {
            const int major = PgServerMajor(m_dbConnInfo);
            for (const char* program : {"pg_basebackup", "pg_verifybackup"}) {
                if (FindPgProgram(program, major).empty()) {
                    return std::string(program) + " not found (server version directory, PATH)";
                }
            }
        }
        try {
            tools::PgPrepareAnnouncement(m_clockConnInfo);
        } catch (const tools::PgError& e) {
            return "cannot use the clock database " + ClockPlace() + ": " + e.what();
        }
        return std::string();
    }

    AnnounceOutcome Announce(const std::string& backupId, std::int64_t agoSeconds, std::string& detail) override {
        try {
            // The lock first: while it is held no other controller gets as
            // far as the announcement, whatever the table says.
            m_lock = tools::PgBackupLock::TryAcquire(m_clockConnInfo);
            if (!m_lock) {
                detail = "another controller holds the backup lock";
                return AnnounceOutcome::Busy;
            }
            tools::PgAnnounce(m_clockConnInfo, backupId, agoSeconds, kLiveForSeconds);
            return AnnounceOutcome::Announced;
        } catch (const tools::PgAnnouncementConflict& e) {
            m_lock.reset();
            detail = DescribeAnnouncement(StateOf(e.Other()));
            return AnnounceOutcome::Busy;
        } catch (const tools::PgError& e) {
            detail = e.what();
            m_lock.reset();
            return AnnounceOutcome::Failed;
        }
    }

    std::string ReadAnnouncement(AnnouncementState& state) override {
        // Without the lock another controller could announce over this
        // backup: the hold is no longer this controller's to vouch for.
        if (m_lock && !m_lock->StillHeld()) {
            return "the backup lock in " + ClockPlace() + " was lost with its connection";
        }
        try {
            state = StateOf(tools::PgReadAnnouncement(m_clockConnInfo));
        } catch (const tools::PgError& e) {
            return std::string("the backup clock cannot be read: ") + e.what();
        }
        return std::string();
    }

    std::string ClearOwn(const std::string& backupId, AnnouncementState& other) override {
        // A server that is briefly away (a restart) gets a few seconds.
        std::string error;
        for (int attempt = 0; attempt < 6; ++attempt) {
            try {
                if (!tools::PgClearOwn(m_clockConnInfo, backupId)) {
                    other = StateOf(tools::PgReadAnnouncement(m_clockConnInfo));
                }
                return std::string();
            } catch (const tools::PgError& e) {
                error = e.what();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return error;
    }

    CopyOutcome Prepare(const std::atomic<bool>&, const NoteFn&) override { return CopyOutcome{true, {}}; }

    // For now the whole pg_basebackup runs while the hosts are held: its
    // end is the consistent point.
    CopyOutcome FixSnapshot(const std::atomic<bool>& interrupted, Clock::time_point deadline, const NoteFn& note,
                            std::chrono::milliseconds progressEvery) override {
        // The directory beside the out path, locked as this controller's
        // until it is published or removed (OwnedTemp.h).
        std::string error;
        m_partial = OwnedTemp::Create(m_outPath, TempKind::Directory, error);
        if (!m_partial) return CopyOutcome{false, error};
        PgBaseBackupOptions options;
        options.connInfo = m_dbConnInfo;
        options.outDir = m_partial->Path();
        options.outDirMade = true;
        options.binDir = m_binDir;
        options.interrupt = &interrupted;
        options.limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (options.limit.count() <= 0) return CopyOutcome{false, "no time left for pg_basebackup"};
        Clock::time_point nextProgress = Clock::now();
        options.onProgress = [&](const PgBackupProgress& p) {
            if (Clock::now() < nextProgress) return;
            nextProgress = Clock::now() + progressEvery;
            const long long percent = p.totalKb > 0 ? p.doneKb * 100 / p.totalKb : 0;
            note("pg_basebackup: " + std::to_string(p.doneKb) + "/" + std::to_string(p.totalKb) + " kB (" +
                 std::to_string(percent) + "%)");
        };
        const PgRunResult run = RunPgBaseBackup(options);
        if (!run.ok) {
            Discard();
            return CopyOutcome{false, run.error};
        }
        return CopyOutcome{true, std::string()};
    }

    CopyOutcome Complete(const std::atomic<bool>&, std::optional<Clock::time_point>, const NoteFn&,
                         std::chrono::milliseconds) override {
        return CopyOutcome{true, {}};
    }

    nlohmann::json ReportDetails() const override { return {{"hosts_held_for", "copy"}}; }

    CopyCheck Verify(const std::atomic<bool>& interrupted) override {
        CopyCheck outcome;
        const PgRunResult run = RunPgVerifyBackup(m_partial->Path(), m_binDir, &interrupted);
        outcome.ok = run.ok;
        outcome.error = run.error;
        outcome.text = run.ok ? "pg_verifybackup ok" : "pg_verifybackup failed";
        outcome.json = {{"pg_verifybackup", run.ok ? "ok" : "failed"}};
        return outcome;
    }

    bool Publish(std::string& error) override {
        // The rename never replaces: something that appeared at the out path
        // meanwhile stays, and the backup stays ours to discard.
        const std::string partial = m_partial->Path();
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, m_outPath.c_str(), RENAME_NOREPLACE) != 0) {
            error = "cannot rename " + partial + " to " + m_outPath + ": " + std::strerror(errno);
            return false;
        }
        m_partial.reset();
        return FsyncDir(std::filesystem::path(m_outPath).parent_path().string(), error);
    }

    // pg_basebackup writes its own manifest into the backup (checksums of
    // every file and the WAL range), which pg_verifybackup checks; a second
    // one beside it would only repeat it.
    std::string WriteManifest(const nlohmann::json&) override { return m_outPath + "/backup_manifest"; }

    void Discard() override {
        if (!m_partial) return;
        // Only the directory this run made, not one that took its name.
        std::string ignored;
        m_partial->Remove(ignored);
        m_partial.reset();
    }

private:
    std::string m_dbConnInfo;
    std::string m_clockConnInfo;
    std::string m_outPath;
    std::string m_binDir;
    std::unique_ptr<tools::PgBackupLock> m_lock;  // held from the announcement to the end of the backup
    std::unique_ptr<OwnedTemp> m_partial;          // the backup directory until it is published
};

}  // namespace

std::unique_ptr<BackupTarget> MakePgTarget(std::string dbConnInfo, std::string clockConnInfo, std::string outPath,
                                           std::string binDir) {
    return std::make_unique<PgTarget>(std::move(dbConnInfo), std::move(clockConnInfo), std::move(outPath),
                                      std::move(binDir));
}

}  // namespace ctl
