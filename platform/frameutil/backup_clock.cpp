// The backup clock behind CFrameStoreProc::GetTimeDiffForDbBackup: the
// installed source, and the default one the environment configures.
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "frameutil/CFrameStoreProc.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/PgBackupClock.h"

namespace FrameUtil {

namespace {

// The source used while no database is configured.
class UnconfiguredBackupClock final : public BackupClockSource {
public:
    std::uint32_t Read(std::int32_t&) override { return kClockNotConfigured; }
};

struct SourceState {
    std::mutex mutex;
    std::shared_ptr<BackupClockSource> installed;  // guarded by mutex
    std::shared_ptr<BackupClockSource> fallback;   // guarded by mutex; made once
};

// Allocated once and never destroyed, so the clock can be read while static
// objects are destroyed at exit.
SourceState& Sources() {
    static SourceState* state = new SourceState;
    return *state;
}

}  // namespace

BackupClockSource::~BackupClockSource() = default;

void SetBackupClockSource(std::shared_ptr<BackupClockSource> source) {
    SourceState& state = Sources();
    std::shared_ptr<BackupClockSource> replaced;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        replaced = std::exchange(state.installed, std::move(source));
    }
    // The replaced source, if this was its last owner, is destroyed here,
    // outside the lock.
}

std::shared_ptr<BackupClockSource> GetBackupClockSource() {
    SourceState& state = Sources();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.installed) return state.installed;
    if (!state.fallback) {
        // DBBACKUP_CLOCK_DSN (PostgreSQL) or else DBBACKUP_CLOCK_DB (SQLite)
        // is read once, when the default source is first needed; the same
        // source then keeps its connection and its failure history.
        const char* dsn = std::getenv("DBBACKUP_CLOCK_DSN");
        const char* path = std::getenv("DBBACKUP_CLOCK_DB");
        if (dsn != nullptr && *dsn != '\0') {
            state.fallback = std::make_shared<PgBackupClock>(dsn);
        } else if (path != nullptr && *path != '\0') {
            state.fallback = std::make_shared<SqliteBackupClock>(path);
        } else {
            state.fallback = std::make_shared<UnconfiguredBackupClock>();
        }
    }
    return state.fallback;
}

}  // namespace FrameUtil

std::uint32_t CFrameStoreProc::GetTimeDiffForDbBackup(std::int32_t& nTimeDiff) {
    // Nothing may escape into the module; running out of memory is reported
    // like SQLite reports it.
    try {
        return FrameUtil::GetBackupClockSource()->Read(nTimeDiff);
    } catch (...) {
        return SQLITE_NOMEM;
    }
}
