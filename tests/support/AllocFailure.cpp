/*
 * Replaces the global operator new and delete so that a test can make one allocation on its own
 * thread throw std::bad_alloc. FailNextAllocation sets a thread-local threshold, which the plain
 * operator new checks before it calls malloc; the array and nothrow forms forward to it.
 */
#include "support/AllocFailure.h"

#include <cstdlib>
#include <new>

namespace {
// 0: nothing armed.
thread_local std::size_t t_failAtLeast = 0;
}  // namespace

namespace dbftest {

void FailNextAllocation(std::size_t minBytes) {
    // Zero means disarmed, so a request for 0 is stored as 1.
    t_failAtLeast = minBytes == 0 ? 1 : minBytes;
}

void CancelAllocationFailure() {
    t_failAtLeast = 0;
}

}  // namespace dbftest

// Every non-aligned form is replaced, so that each allocation is released
// by its own family (the aligned forms keep the runtime's pairs).
void* operator new(std::size_t size) {
    if (t_failAtLeast != 0 && size >= t_failAtLeast) {
        // Disarmed before the throw, so allocations made while the exception is handled can
        // succeed.
        t_failAtLeast = 0;
        throw std::bad_alloc();
    }
    for (;;) {
        if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        // The handler may free memory, so malloc is tried again; a handler may also throw to end
        // the loop.
        handler();
    }
}

void* operator new[](std::size_t size) {
    return ::operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
