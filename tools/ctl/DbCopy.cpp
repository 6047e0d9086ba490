#include "tools/ctl/DbCopy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/common/FilePaths.h"
#include "tools/common/Sqlite.h"

namespace ctl {

using tools::DirectoryOf;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBusyTimeoutMs = 5000;
// Pages copied per step. The source's read transaction stays open across the
// steps, so a step boundary costs almost nothing; it is where the copy looks
// for an interrupt and for its limit (4096 pages: 16 MB at the default
// page size, a few tens of milliseconds).
constexpr int kPagesPerStep = 4096;
// How many virtual-machine steps run between two looks at the interrupt and
// the deadline while rows are counted or the copy is checked.
constexpr int kProgressOps = 100000;
// The most SQLite maps here (its compile-time limit); a larger database
// reads the rest page by page.
constexpr long long kMmapBytes = 0x7fff0000;
constexpr char kAnnouncementTable[] = "dbbackup_announcement";

std::string ErrnoText(int err) {
    return std::strerror(err);
}

bool FsyncPath(const std::string& path, int flags, std::string& error) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + " to sync it: " + ErrnoText(errno);
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    if (!synced) error = "cannot sync " + path + ": " + ErrnoText(errno);
    ::close(fd);
    return synced;
}

// Why a long statement must stop, or nothing while it may go on.
struct StopWatch {
    const std::atomic<bool>& interrupted;
    Clock::time_point deadline;

    const char* Reason() const {
        if (interrupted.load()) return "interrupted";
        if (Clock::now() >= deadline) return "deadline passed";
        return nullptr;
    }
};

// Makes the statements of db stop (SQLITE_INTERRUPT) once watch has a
// reason, for as long as the object lives. The progress handler runs
// between virtual-machine steps; a single step can be long (the whole
// integrity check, a COUNT(*) of a large table), so a watcher thread also
// calls sqlite3_interrupt, which those steps heed.
class StopHandler {
public:
    StopHandler(tools::SqliteDb& db, const StopWatch& watch) : m_db(db) {
        sqlite3_progress_handler(m_db.Get(), kProgressOps, &StopHandler::Poll, const_cast<StopWatch*>(&watch));
        m_watcher = std::thread([this, &watch] {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_done) {
                if (watch.Reason() != nullptr) {
                    sqlite3_interrupt(m_db.Get());
                    return;
                }
                m_wake.wait_for(lock, std::chrono::milliseconds(20));
            }
        });
    }
    ~StopHandler() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_watcher.join();
        sqlite3_progress_handler(m_db.Get(), 0, nullptr, nullptr);
    }
    StopHandler(const StopHandler&) = delete;
    StopHandler& operator=(const StopHandler&) = delete;

private:
    static int Poll(void* watch) { return static_cast<StopWatch*>(watch)->Reason() != nullptr ? 1 : 0; }
    tools::SqliteDb& m_db;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;  // guarded by m_mutex
    std::thread m_watcher;
};

// Rows per table, the announcement excepted (the copy never carries an
// announcement).
std::map<std::string, std::int64_t> CountRowsOf(tools::SqliteDb& db) {
    std::map<std::string, std::int64_t> rows = tools::CountRowsPerTable(db);
    rows.erase(kAnnouncementTable);
    return rows;
}

// Thrown when the watch has a reason to stop.
struct Stopped {
    std::string reason;
};

// Copies source, inside its open read transaction, into the empty database
// file at path, open as fd. Throws Stopped or tools::SqliteError.
void OnlineBackup(tools::SqliteDb& source, const std::string& path, int fd, const StopWatch& watch,
                  const std::string& gatePath) {
    tools::SqliteDb copy(path, SQLITE_OPEN_READWRITE, kBusyTimeoutMs);
    // The file is ours alone until it is published and is synced once at
    // the end, so it needs no journal and no sync per transaction.
    copy.Exec("PRAGMA journal_mode=OFF");
    copy.Exec("PRAGMA synchronous=OFF");
    sqlite3_backup* backup = sqlite3_backup_init(copy.Get(), "main", source.Get(), "main");
    if (backup == nullptr) copy.Check(sqlite3_errcode(copy.Get()), "sqlite3_backup_init");
    int rc = SQLITE_OK;
    const char* stop = nullptr;
    while ((stop = watch.Reason()) == nullptr) {
        rc = sqlite3_backup_step(backup, kPagesPerStep);
        if (rc != SQLITE_OK) break;
        // Starts writing back what the step wrote without waiting for it, so
        // that the final fsync finds little left to do (about a fifth of the
        // copy's time on 1 GB).
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (!gatePath.empty()) {
            struct stat info {};
            while (::stat(gatePath.c_str(), &info) != 0 && watch.Reason() == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    const int finish = sqlite3_backup_finish(backup);
    if (stop != nullptr) throw Stopped{stop};
    if (rc != SQLITE_DONE) copy.Check(rc, "sqlite3_backup_step");
    copy.Check(finish, "sqlite3_backup_finish");
    // One file that needs nothing beside it (the page copied from a WAL
    // source says WAL), and no announcement in it, so that a restored
    // database blocks nobody.
    copy.Exec("PRAGMA journal_mode=DELETE");
    tools::SqliteStmt hasAnnouncement(copy, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?");
    hasAnnouncement.Bind(1, std::string(kAnnouncementTable));
    if (hasAnnouncement.Step() && hasAnnouncement.ColumnInt(0) > 0) {
        copy.Exec("DELETE FROM dbbackup_announcement");
    }
}

}  // namespace

std::string CheckOutPath(const std::string& outPath, TempKind kind) {
    if (outPath.empty()) return "the output path is empty";
    if (outPath.back() == '/') return "the output path " + outPath + " names a directory, not a file";
    struct stat info {};
    if (::lstat(outPath.c_str(), &info) == 0) return outPath + " exists already; a backup never overwrites a file";
    // ENOTDIR: a component of the directory is not one, said in words below.
    if (errno != ENOENT && errno != ENOTDIR) return "cannot check " + outPath + ": " + ErrnoText(errno);
    const std::string dir = DirectoryOf(outPath);
    if (::stat(dir.c_str(), &info) != 0) return "the directory " + dir + " of " + outPath + ": " + ErrnoText(errno);
    if (!S_ISDIR(info.st_mode)) return dir + " (the directory of " + outPath + ") is not a directory";
    std::string error;
    const std::unique_ptr<OwnedTemp> probe = OwnedTemp::Create(outPath, kind, error);
    if (!probe) return "cannot write in the directory " + dir + " of " + outPath + ": " + error;
    if (!probe->Remove(error)) return error;
    return std::string();
}

struct SnapshotCopier::Source {
    explicit Source(const std::string& path) : db(path, SQLITE_OPEN_READONLY, kBusyTimeoutMs) {}
    tools::SqliteDb db;
    std::string path;
};

SnapshotCopier::SnapshotCopier() = default;

SnapshotCopier::~SnapshotCopier() {
    m_source.reset();  // a read transaction still open ends with its connection
    DiscardCopy(m_copy);
}

std::int64_t SnapshotCopier::WalBytes() const {
    if (!m_source) return 0;
    struct stat info {};
    if (::stat((m_source->path + "-wal").c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

bool SnapshotCopier::Begin(const std::string& sourcePath, const std::string& outPath,
                           const std::atomic<bool>& interrupted, std::chrono::steady_clock::time_point deadline,
                           std::string& error) {
    const std::string problem = CheckOutPath(outPath);
    if (!problem.empty()) {
        error = problem;
        return false;
    }
    const StopWatch watch{interrupted, deadline};
    if (const char* stop = watch.Reason()) {
        error = std::string(stop) + " while copying";
        return false;
    }
    // A hidden name beside the target, on its file system (so that the
    // final link cannot cross one), created exclusively, owner-only, and
    // locked as this controller's (OwnedTemp.h).
    std::string createError;
    m_copy.owner = OwnedTemp::Create(outPath, TempKind::File, createError);
    if (!m_copy.owner) {
        error = "cannot create a temporary file beside " + outPath + ": " + createError;
        return false;
    }
    m_fd = m_copy.owner->Fd();
    m_copy.tempPath = m_copy.owner->Path();
    m_copy.tempDevice = static_cast<std::uint64_t>(m_copy.owner->Device());
    m_copy.tempInode = static_cast<std::uint64_t>(m_copy.owner->Inode());
    try {
        m_source = std::make_unique<Source>(sourcePath);
        m_source->path = sourcePath;
        tools::SqliteDb& db = m_source->db;
        StopHandler stopper(db, watch);
        // Pages of the database file are read through a memory map instead
        // of a read call each (about 15 % of the copy's time on 1 GB, see
        // bench/README.md). Pages newer than the last checkpoint still come
        // from the WAL, and a checkpoint never writes back or truncates past
        // a snapshot that is still read, so the map stays valid.
        db.Exec(("PRAGMA mmap_size=" + std::to_string(kMmapBytes)).c_str());
        // The first read inside the transaction takes the snapshot: in WAL
        // mode the end of the WAL as it stands now, which later commits of
        // other connections neither change nor restart.
        db.Exec("BEGIN");
        db.QueryInt("SELECT COUNT(*) FROM sqlite_schema");
        tools::SqliteStmt mode(db, "PRAGMA journal_mode");
        m_journalMode = mode.Step() ? mode.ColumnText(0) : std::string();
        return true;
    } catch (const tools::SqliteError& e) {
        const char* stop = watch.Reason();
        error = stop != nullptr && e.Code() == SQLITE_INTERRUPT ? std::string(stop) + " while copying"
                                                                : std::string(e.what());
    } catch (const std::exception& e) {
        error = e.what();
    }
    m_source.reset();
    m_fd = -1;
    DiscardCopy(m_copy);
    m_copy = SnapshotCopy();
    return false;
}

SnapshotCopy SnapshotCopier::Finish(const std::atomic<bool>& interrupted,
                                    std::chrono::steady_clock::time_point deadline, std::int64_t& walBytesAtEnd,
                                    const std::string& gatePath) {
    walBytesAtEnd = 0;
    SnapshotCopy result = m_copy;
    if (!m_source || m_fd < 0) {
        result.error = "the copy has no snapshot";
        return result;
    }
    const Clock::time_point start = Clock::now();
    const StopWatch watch{interrupted, deadline};
    try {
        tools::SqliteDb& db = m_source->db;
        StopHandler stopper(db, watch);
        // The counts and the pages come from the one transaction that Begin
        // opened, so they are those of the snapshot.
        result.sourceRows = CountRowsOf(db);
        OnlineBackup(db, result.tempPath, m_fd, watch, gatePath);
        walBytesAtEnd = WalBytes();
        db.Exec("COMMIT");
        if (::fsync(m_fd) != 0) {
            result.error = "cannot sync " + result.tempPath + ": " + ErrnoText(errno);
        } else {
            result.ok = true;
        }
    } catch (const Stopped& stopped) {
        result.error = stopped.reason + " while copying";
    } catch (const tools::SqliteError& e) {
        const char* stop = watch.Reason();
        result.error = stop != nullptr && e.Code() == SQLITE_INTERRUPT ? std::string(stop) + " while copying"
                                                                       : std::string(e.what());
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    m_source.reset();
    m_fd = -1;
    result.copySeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result.ok) {
        m_copy = SnapshotCopy();  // the caller's now
    } else {
        DiscardCopy(result);
        m_copy = SnapshotCopy();
        result.tempPath.clear();
        result.sourceRows.clear();
    }
    return result;
}

SnapshotCopy TakeCopy(const std::string& sourcePath, const std::string& outPath, const std::atomic<bool>& interrupted,
                      std::chrono::steady_clock::time_point deadline) {
    SnapshotCopier copier;
    SnapshotCopy result;
    if (!copier.Begin(sourcePath, outPath, interrupted, deadline, result.error)) return result;
    std::int64_t walBytes = 0;
    return copier.Finish(interrupted, deadline, walBytes);
}

VerifyReport VerifyCopy(const SnapshotCopy& copy, const std::atomic<bool>& interrupted) {
    VerifyReport report;
    if (!copy.ok || copy.tempPath.empty()) {
        report.error = "there is no copy to verify";
        return report;
    }
    const StopWatch watch{interrupted, Clock::time_point::max()};
    try {
        tools::SqliteDb db(copy.tempPath, SQLITE_OPEN_READONLY, kBusyTimeoutMs);
        StopHandler stopper(db, watch);
        // The copy is ours alone: nothing can truncate it under the map.
        db.Exec(("PRAGMA mmap_size=" + std::to_string(kMmapBytes)).c_str());
        {
            tools::SqliteStmt check(db, "PRAGMA integrity_check");
            while (check.Step()) {
                if (!report.integrity.empty()) report.integrity += "; ";
                report.integrity += check.ColumnText(0);
            }
        }
        report.rows = CountRowsOf(db);
        if (interrupted.load()) {
            // A check that an interrupt may have cut short vouches for nothing.
            report.error = "interrupted while verifying the copy";
        } else if (report.integrity != "ok") {
            report.error = "integrity check of the copy failed: " + report.integrity;
        } else if (report.rows != copy.sourceRows) {
            report.error = "row counts of the copy differ from the snapshot it was taken from";
        } else {
            report.ok = true;
        }
    } catch (const tools::SqliteError& e) {
        report.error = e.Code() == SQLITE_INTERRUPT && interrupted.load() ? "interrupted while verifying the copy"
                                                                          : std::string(e.what());
    } catch (const std::exception& e) {
        report.error = e.what();
    }
    return report;
}

bool PublishCopy(const SnapshotCopy& copy, const std::string& outPath, std::string& error) {
    if (!copy.ok || copy.tempPath.empty()) {
        error = "there is no copy to publish";
        return false;
    }
    // link() never replaces an existing name, unlike rename().
    if (::link(copy.tempPath.c_str(), outPath.c_str()) != 0) {
        error = errno == EEXIST ? outPath + " appeared while the backup ran; it was left alone"
                                : "cannot create " + outPath + ": " + ErrnoText(errno);
        return false;
    }
    ::unlink(copy.tempPath.c_str());
    // The new name is durable only once its directory is.
    if (!FsyncPath(DirectoryOf(outPath), O_RDONLY | O_DIRECTORY, error)) return false;
    error.clear();
    return true;
}

void DiscardCopy(const SnapshotCopy& copy) {
    if (!copy.owner) return;
    std::string ignored;
    copy.owner->Remove(ignored);
}

}  // namespace ctl
