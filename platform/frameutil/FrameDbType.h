#pragma once
// Configured database type of the process.
#include "../PlatformExport.h"

namespace FrameUtil {

// Database types the framework knows. The SQL dialect helpers tell only
// DBTYPE_DIALECT2 apart from the rest. The underlying type is fixed so that
// any configured number is a valid value, named or not.
enum DatebaseType : int {
    DBTYPE_EMBEDDED = 0,  // the embedded default database
    DBTYPE_DIALECT1 = 1,
    DBTYPE_DIALECT2 = 2,
};

// The database type, read once from the environment variable
// DBBACKUP_DB_TYPE (a decimal number; default 0) at first use and constant
// for the life of the process. Thread-safe.
PLATFORM_EXPORT DatebaseType GetDbType();

}  // namespace FrameUtil
