#pragma once
// Process-exit flag of the task framework.
#include "../PlatformExport.h"

// True once the host process has begun to exit. Thread-safe, lock-free.
PLATFORM_EXPORT bool OvexIsExit();

// Raises (or, for tests, lowers) the exit flag. Hosts raise it on shutdown.
PLATFORM_EXPORT void OvexSetExit(bool bExit);

// Whether process exit has begun, for code that must tell exit from the
// unloading of a module (both run the module's static destructors).
//
// OvexWatchProcessExit() registers an exit handler that raises the flag
// OvexIsProcessExiting() answers. Exit handlers and static destructors run
// in the reverse order of their registration, so everything registered
// before the call sees the flag up when it runs at exit, and down when it
// runs because its module is unloaded. A module calls it once per load,
// after its own static objects are constructed. Thread-safe.
PLATFORM_EXPORT void OvexWatchProcessExit();
PLATFORM_EXPORT bool OvexIsProcessExiting();
