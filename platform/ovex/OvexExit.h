#pragma once
// Process-exit flag of the task framework.
#include "../PlatformExport.h"

// True once the host process has begun to exit. Thread-safe, lock-free.
PLATFORM_EXPORT bool OvexIsExit();

// Raises (or, for tests, lowers) the exit flag. Hosts raise it on shutdown.
PLATFORM_EXPORT void OvexSetExit(bool bExit);
