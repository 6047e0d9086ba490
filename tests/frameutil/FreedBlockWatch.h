#pragma once
// A look at a heap block's bytes at the moment it is released.
//
// This test program replaces the global operator new and operator delete
// (FreedBlockWatch.cpp) with malloc and free. While a watch is armed, the
// release of the watched block first copies its leading bytes, so a test can
// tell what the code under test left in storage it gave back, without
// touching freed memory.
#include <cstddef>
#include <string>

namespace dbftest {

class FreedBlockWatch {
public:
    // Watches the block that starts at pBlock; up to kMaxBytes of its first
    // nLength bytes are kept. One watch at a time.
    FreedBlockWatch(const void* pBlock, std::size_t nLength);
    ~FreedBlockWatch();
    FreedBlockWatch(const FreedBlockWatch&) = delete;
    FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

    static constexpr std::size_t kMaxBytes = 256;

    // Whether the block was released since the watch was armed.
    bool Released() const;
    // The kept bytes, as they were when the block was released.
    std::string BytesAtRelease() const;
};

}  // namespace dbftest
