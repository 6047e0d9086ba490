/*
 * Copying a pool transfers its capacity number alone; no connection is checked out or shared by
 * it.
 */
#include "frameutil/DBConnectionPool.h"

namespace FrameUtil {

DBConnectionPool::DBConnectionPool(const DBConnectionPool& other)
    : CDBConnectionPool(other), m_nCapacity(other.m_nCapacity) {}

DBConnectionPool& DBConnectionPool::operator=(const DBConnectionPool& other) {
    m_nCapacity = other.m_nCapacity;
    return *this;
}

}  // namespace FrameUtil
