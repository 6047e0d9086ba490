#include "platform/ovex/OvexExit.h"

#include <atomic>

namespace {
std::atomic<bool> g_exit{false};
}

bool OvexIsExit() {
    return g_exit.load(std::memory_order_acquire);
}

void OvexSetExit(bool bExit) {
    g_exit.store(bExit, std::memory_order_release);
}
