#pragma once
// Identity of the host process in the server system.
//
// The process id names the process among the system's server processes and
// the process handle tells apart instances of it; both are unsigned 16-bit
// values that the host sets at start-up (0 until then). Thread-safe,
// lock-free.
#include <cstdint>

#include "../PlatformExport.h"

PLATFORM_EXPORT std::uint16_t OvexGetProcId();
PLATFORM_EXPORT std::uint16_t OvexGetProcHandle();

PLATFORM_EXPORT void OvexSetProcId(std::uint16_t nProcId);
PLATFORM_EXPORT void OvexSetProcHandle(std::uint16_t nProcHandle);
