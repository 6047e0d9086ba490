#pragma once
// The abstract pool of database connections.
#include <cstdint>

#include "../dbbackupframe/Export.h"

class RWDBConnection;

namespace FrameUtil {

// A pool hands out connections and takes them back. Whether it may be used
// from several threads is the concrete pool's business.
class DBBACKUPFRAME_EXPORT CDBConnectionPool {
public:
    CDBConnectionPool();
    CDBConnectionPool(const CDBConnectionPool& other);
    // Copies nothing; returns *this.
    CDBConnectionPool& operator=(const CDBConnectionPool& other);

    // A connection for the caller's use, or null when none can be had.
    virtual RWDBConnection* CheckOut() = 0;
    // Takes back a connection that CheckOut handed out.
    virtual void Checkin(RWDBConnection* pConnection) = 0;
    virtual std::uint32_t NumOfIdleConn() = 0;
    virtual std::uint32_t Capacity() const = 0;
    virtual void SetCapacity(std::uint32_t nCapacity) = 0;
    // Does nothing unless a pool overrides it.
    virtual void SetMaxCapacity(std::uint32_t nMaxCapacity);
    virtual ~CDBConnectionPool();
};

}  // namespace FrameUtil
