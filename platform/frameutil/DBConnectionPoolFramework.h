#pragma once
// The framework's operations of FrameUtil::DBConnectionPool, inline (see
// frameutil/DBConnectionPool.h for why). Include frameutil/DBConnectionPool.h
// rather than this file.
//
// This pool keeps no idle connections: CheckOut opens a new one, Checkin
// closes it. The capacity is recorded for the caller; nothing is refused.
#include "../../frameutil/DBConnectionPool.h"
#include "../dbaccess/RWDBAccess.h"

namespace FrameUtil {

inline DBConnectionPool::DBConnectionPool(std::uint32_t nCapacity) : m_nCapacity(nCapacity) {}

inline DBConnectionPool::~DBConnectionPool() {}

inline RWDBConnection* DBConnectionPool::CheckOut() { return new RWDBConnection(); }

inline void DBConnectionPool::Checkin(RWDBConnection* pConnection) { delete pConnection; }

inline std::uint32_t DBConnectionPool::NumOfIdleConn() { return 0; }

inline std::uint32_t DBConnectionPool::Capacity() const { return m_nCapacity; }

inline void DBConnectionPool::SetCapacity(std::uint32_t nCapacity) { m_nCapacity = nCapacity; }

// Lowers the capacity to the maximum; a higher maximum changes nothing.
inline void DBConnectionPool::SetMaxCapacity(std::uint32_t nMaxCapacity) {
    if (m_nCapacity > nMaxCapacity) m_nCapacity = nMaxCapacity;
}

inline void DBConnectionPool::GetDBTable(const std::string& strTableName, RWDBTable& table) {
    table = RWDBTable(strTableName);
}

}  // namespace FrameUtil
