/*
 * Assigns the lease number, status and idle count without calling the pool; self-assignment
 * changes nothing.
 */
#include "frameutil/CDBConnectionGuard.h"

namespace FrameUtil {

CDBConnectionGuard& CDBConnectionGuard::operator=(const CDBConnectionGuard& other) {
    m_nLeaseId = other.m_nLeaseId;
    m_nStatus = other.m_nStatus;
    m_nIdleConn = other.m_nIdleConn;
    return *this;
}

}  // namespace FrameUtil
