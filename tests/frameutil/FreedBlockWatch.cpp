/*
 * Replaces the global operator new and delete so that a test can see what a block held at the
 * moment it was freed. A FreedBlockWatch sets the watched address, the matching delete copies the
 * bytes, and the watch reads them back. The state is global, so only one watch can be active at a
 * time.
 */
#include "FreedBlockWatch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<const void*> g_pWatched{nullptr};
std::size_t g_nLength = 0;
std::atomic<bool> g_bReleased{false};
// Filled inside operator delete, which must not allocate.
char g_bytes[dbftest::FreedBlockWatch::kMaxBytes];

void Release(void* p) noexcept {
    if (p != nullptr && g_pWatched.load() == p) {
        // The copy must precede free, and the flag follows the copy so that a reader who sees it
        // set finds the bytes complete. Clearing the address keeps a later block at the same place
        // from overwriting them.
        std::memcpy(g_bytes, p, g_nLength);
        g_bReleased.store(true);
        g_pWatched.store(nullptr);
    }
    std::free(p);
}

void* Allocate(std::size_t n) {
    // malloc(0) may return null, which would look like exhaustion, so one byte is requested.
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every plain form, so that no block is allocated by one allocator and
// released by another (sanitizer builds replace them too).
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace dbftest {

FreedBlockWatch::FreedBlockWatch(const void* pBlock, std::size_t nLength) {
    g_nLength = std::min(nLength, kMaxBytes);
    g_bReleased.store(false);
    // Stored last, since a delete on another thread may match at once and needs the length.
    g_pWatched.store(pBlock);
}

FreedBlockWatch::~FreedBlockWatch() { g_pWatched.store(nullptr); }

bool FreedBlockWatch::Released() const { return g_bReleased.load(); }

// Before a release this returns zeros or an earlier watch's bytes, so check Released() first.
std::string FreedBlockWatch::BytesAtRelease() const { return std::string(g_bytes, g_nLength); }

}  // namespace dbftest
