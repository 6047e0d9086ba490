#pragma once
// Stored-procedure access of the framework utility library.
#include <cstdint>

#include "../dbbackupframe/Export.h"

class DBBACKUPFRAME_EXPORT CFrameStoreProc {
public:
    // Reads the backup clock: the seconds since the backup announcement as
    // the database reports them, -1 when no backup is announced. Returns 0
    // and fills nTimeDiff on success; on failure returns a non-zero status
    // and leaves nTimeDiff untouched. Thread-safe; holds no lock of the
    // caller's and never calls back into the module. Provided by the
    // framework (see platform/frameutil/BackupClockSource.h).
    static std::uint32_t GetTimeDiffForDbBackup(std::int32_t& nTimeDiff);

    // Copies nothing (the class holds no data); returns *this.
    CFrameStoreProc& operator=(const CFrameStoreProc& other);
};
