/*
 * Keeps the two identity values in separate relaxed atomics: each is read and written whole, but a
 * reader may see a new id beside an old handle.
 */
#include "platform/ovex/OvexProc.h"

#include <atomic>

namespace {
std::atomic<std::uint16_t> g_nProcId{0};
std::atomic<std::uint16_t> g_nProcHandle{0};
}  // namespace

std::uint16_t OvexGetProcId() {
    return g_nProcId.load(std::memory_order_relaxed);
}

std::uint16_t OvexGetProcHandle() {
    return g_nProcHandle.load(std::memory_order_relaxed);
}

void OvexSetProcId(std::uint16_t nProcId) {
    g_nProcId.store(nProcId, std::memory_order_relaxed);
}

void OvexSetProcHandle(std::uint16_t nProcHandle) {
    g_nProcHandle.store(nProcHandle, std::memory_order_relaxed);
}
