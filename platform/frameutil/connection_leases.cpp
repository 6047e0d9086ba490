/*
 * Keeps one process-wide table from numeric ids to a pool and connection pair, so that callers can
 * hold a number in place of the pointers; opening adds an entry, finding reads its connection and
 * leaves it open, and closing removes it and hands the pair back.
 */
#include "platform/frameutil/ConnectionLeases.h"

#include <mutex>
#include <unordered_map>

namespace FrameUtil {
namespace {

struct Lease {
    CDBConnectionPool* pPool;
    RWDBConnection* pConnection;
};

struct LeaseTable {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, Lease> leases;  // guarded by mutex
    std::uint32_t nNextId = 1;                          // guarded by mutex
};

// Never destroyed, so guards that outlive static destruction still find it.
LeaseTable& Table() {
    static LeaseTable* table = new LeaseTable();
    return *table;
}

}  // namespace

std::uint32_t OpenConnectionLease(CDBConnectionPool* pPool, RWDBConnection* pConnection) {
    LeaseTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    while (t.nNextId == 0 || t.leases.count(t.nNextId) != 0) ++t.nNextId;
    // The loop has passed over 0 and ids still open: after 4294967295 the counter wraps to 0, and
    // the next call starts at 1.
    const std::uint32_t nId = t.nNextId++;
    t.leases.emplace(nId, Lease{pPool, pConnection});
    return nId;
}

bool CloseConnectionLease(std::uint32_t nLeaseId, CDBConnectionPool*& pPool,
                          RWDBConnection*& pConnection) {
    LeaseTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.leases.find(nLeaseId);
    // Outputs stay untouched here; of two racing closes, one gets the pair.
    if (it == t.leases.end()) return false;
    pPool = it->second.pPool;
    pConnection = it->second.pConnection;
    t.leases.erase(it);
    return true;
}

RWDBConnection* FindConnectionLease(std::uint32_t nLeaseId) {
    LeaseTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.leases.find(nLeaseId);
    return it != t.leases.end() ? it->second.pConnection : nullptr;
}

}  // namespace FrameUtil
