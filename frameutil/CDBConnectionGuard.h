#pragma once
// Holds one pooled connection for the life of a scope.
#include <cstdint>

#include "../dbbackupframe/Export.h"

class RWDBConnection;

namespace FrameUtil {

class CDBConnectionPool;

// Checks a connection out of a pool at construction and back in at
// destruction. The framework records the connection as a lease
// (platform/frameutil/ConnectionLeases.h) and the guard keeps the lease
// number, so copies of a guard share one lease and only the first of them to
// be destroyed checks the connection back in. One guard is for one thread at
// a time.
//
// This library carries the copy assignment. The other operations are the
// framework's; they are inline, defined in
// platform/frameutil/ConnectionGuardFramework.h (included at the end), because
// they call the pool through CDBConnectionPool, whose typeinfo this library
// carries (virtual calls refer to it in sanitizer builds), and the framework
// library must not need this library. Inline, they compile into whoever uses
// the guard.
class DBBACKUPFRAME_EXPORT CDBConnectionGuard {
public:
    // Values of Status().
    enum : std::uint32_t {
        kConnectionHeld = 0,  // a connection was checked out
        kNoPool = 1,          // constructed without a pool
        kPoolGaveNone = 2,    // the pool's CheckOut answered null
    };

    // Checks a connection out of the pool; without a pool the guard holds
    // nothing.
    inline explicit CDBConnectionGuard(CDBConnectionPool* pPool = nullptr);
    // Checks the leased connection back in, if this guard's lease is still open.
    inline ~CDBConnectionGuard();
    // Copies the lease number, the status and the idle count, in this
    // order; returns *this. A lease the target held before stays open.
    CDBConnectionGuard& operator=(const CDBConnectionGuard& other);

    // The leased connection; null when the guard holds none or its lease was
    // closed by a copy.
    inline RWDBConnection* Connection() const;
    // The lease number; 0 when the guard holds no connection.
    inline std::uint32_t LeaseId() const;
    inline std::uint32_t Status() const;
    // The pool's idle-connection count right after the checkout.
    inline std::uint32_t IdleConnAtCheckout() const;

private:
    std::uint32_t m_nLeaseId;
    std::uint32_t m_nStatus;
    std::uint32_t m_nIdleConn;
};

}  // namespace FrameUtil

#include "../platform/frameutil/ConnectionGuardFramework.h"
