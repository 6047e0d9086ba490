#include "platform/ovex/OvexExit.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<bool> g_exit{false};
std::atomic<bool> g_processExiting{false};

// Lives in this library, so a module that registers it may be unloaded
// before exit without leaving the exit handler list pointing into it.
void MarkProcessExiting() {
    g_processExiting.store(true, std::memory_order_release);
}
}  // namespace

bool OvexIsExit() {
    return g_exit.load(std::memory_order_acquire);
}

void OvexSetExit(bool bExit) {
    g_exit.store(bExit, std::memory_order_release);
}

void OvexWatchProcessExit() {
    std::atexit(&MarkProcessExiting);
}

bool OvexIsProcessExiting() {
    return g_processExiting.load(std::memory_order_acquire);
}
