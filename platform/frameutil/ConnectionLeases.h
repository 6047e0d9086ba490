#pragma once
// The framework's table of connections held by CDBConnectionGuard.
//
// A guard's members are 32 bits wide, too narrow for the pool and connection
// pointers, so each checked-out connection is entered here under a lease
// number, which the guard keeps. Lease numbers are never 0 and not reused
// while a lease with that number is open. The table only keeps the pointers;
// it never calls the pool. Thread-safe.
#include <cstdint>

#include "../PlatformExport.h"

class RWDBConnection;

namespace FrameUtil {

class CDBConnectionPool;

// Enters the connection that pPool handed out; returns its lease number.
PLATFORM_EXPORT std::uint32_t OpenConnectionLease(CDBConnectionPool* pPool,
                                                  RWDBConnection* pConnection);

// Removes the lease and gives back its pool and connection; false, and
// nothing given back, when the lease is not open.
PLATFORM_EXPORT bool CloseConnectionLease(std::uint32_t nLeaseId, CDBConnectionPool*& pPool,
                                          RWDBConnection*& pConnection);

// The connection of an open lease; null when the lease is not open.
PLATFORM_EXPORT RWDBConnection* FindConnectionLease(std::uint32_t nLeaseId);

}  // namespace FrameUtil
