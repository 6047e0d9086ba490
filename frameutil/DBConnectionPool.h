#pragma once
// The framework's connection pool.
#include <cstdint>
#include <string>

#include "../dbbackupframe/Export.h"
#include "CDBConnectionPool.h"

class RWDBTable;

namespace FrameUtil {

// The framework's pool. This library carries its copy operations; all other
// operations are the framework's. They are declared inline and defined in
// platform/frameutil/DBConnectionPoolFramework.h, included at the end: each
// of them sits on CDBConnectionPool, whose bodies, vtable and typeinfo this
// library carries, so bodies inside the framework library would need this
// library, which links the framework library. Inline, they compile into
// whoever uses the pool. With no out-of-line virtual operation the class has
// no key function, and its vtable is emitted wherever it is needed.
class DBBACKUPFRAME_EXPORT DBConnectionPool : public CDBConnectionPool {
public:
    inline explicit DBConnectionPool(std::uint32_t nCapacity = 0);
    // Copies the capacity.
    DBConnectionPool(const DBConnectionPool& other);
    // Copies the capacity; returns *this.
    DBConnectionPool& operator=(const DBConnectionPool& other);

    inline RWDBConnection* CheckOut() override;
    inline void Checkin(RWDBConnection* pConnection) override;
    inline std::uint32_t NumOfIdleConn() override;
    inline std::uint32_t Capacity() const override;
    inline void SetCapacity(std::uint32_t nCapacity) override;
    inline void SetMaxCapacity(std::uint32_t nMaxCapacity) override;
    inline ~DBConnectionPool() override;
    // Fills table with the named table of the pool's database.
    inline virtual void GetDBTable(const std::string& strTableName, RWDBTable& table);

private:
    std::uint32_t m_nCapacity;
};

}  // namespace FrameUtil

#include "../platform/frameutil/DBConnectionPoolFramework.h"
