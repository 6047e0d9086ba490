/*
 * Ties a pooled connection to a guard's lifetime: the constructor checks it out and enters it in
 * the lease table, and the destructor closes the lease and checks it in. In between, the guard
 * knows the connection only by its lease number, where 0 means that it holds none.
 */
#pragma once
// The framework's operations of FrameUtil::CDBConnectionGuard, inline (see
// frameutil/CDBConnectionGuard.h for why). Include
// frameutil/CDBConnectionGuard.h rather than this file.
#include "../../frameutil/CDBConnectionGuard.h"
#include "../../frameutil/CDBConnectionPool.h"
#include "ConnectionLeases.h"

namespace FrameUtil {

inline CDBConnectionGuard::CDBConnectionGuard(CDBConnectionPool* pPool)
    : m_nLeaseId(0), m_nStatus(kNoPool), m_nIdleConn(0) {
    if (pPool == nullptr) return;
    RWDBConnection* pConnection = pPool->CheckOut();
    // Read after the checkout, and recorded even when the pool gave none.
    m_nIdleConn = pPool->NumOfIdleConn();
    if (pConnection == nullptr) {
        m_nStatus = kPoolGaveNone;
        return;
    }
    m_nLeaseId = OpenConnectionLease(pPool, pConnection);
    m_nStatus = kConnectionHeld;
}

inline CDBConnectionGuard::~CDBConnectionGuard() {
    CDBConnectionPool* pPool = nullptr;
    RWDBConnection* pConnection = nullptr;
    // The closed lease names the pool to return to, so the pool must outlive the guard. If the
    // lease is no longer open, nothing is checked in.
    if (m_nLeaseId != 0 && CloseConnectionLease(m_nLeaseId, pPool, pConnection))
        pPool->Checkin(pConnection);
}

inline RWDBConnection* CDBConnectionGuard::Connection() const {
    return m_nLeaseId != 0 ? FindConnectionLease(m_nLeaseId) : nullptr;
}

inline std::uint32_t CDBConnectionGuard::LeaseId() const { return m_nLeaseId; }

inline std::uint32_t CDBConnectionGuard::Status() const { return m_nStatus; }

inline std::uint32_t CDBConnectionGuard::IdleConnAtCheckout() const { return m_nIdleConn; }

}  // namespace FrameUtil
