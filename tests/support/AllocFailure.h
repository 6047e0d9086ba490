#pragma once
// Allocation failure on demand, for the paths that handle memory running
// out. The test binary replaces the global operator new; while nothing is
// armed it allocates as usual.
#include <cstddef>

namespace dbftest {

// The next allocation of at least minBytes made by the calling thread
// throws std::bad_alloc; later ones succeed again.
void FailNextAllocation(std::size_t minBytes);
// Disarms FailNextAllocation if it has not fired yet.
void CancelAllocationFailure();

}  // namespace dbftest
