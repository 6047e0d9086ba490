/*
 * Gives the abstract pool its non-pure bodies; the base has no data members, so copying transfers
 * nothing.
 */
#include "frameutil/CDBConnectionPool.h"

namespace FrameUtil {

CDBConnectionPool::CDBConnectionPool() {}

CDBConnectionPool::CDBConnectionPool(const CDBConnectionPool&) {}

CDBConnectionPool& CDBConnectionPool::operator=(const CDBConnectionPool&) { return *this; }

void CDBConnectionPool::SetMaxCapacity(std::uint32_t) {}

CDBConnectionPool::~CDBConnectionPool() {}

}  // namespace FrameUtil
