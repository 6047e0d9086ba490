#pragma once
// Retrying a lock for a moment before blocking on it, for locks whose
// holders keep them for a few dozen nanoseconds. Blocking puts the thread to
// sleep on a futex and waking it costs microseconds; under contention every
// waiter would pay that for a wait far shorter. Internal to the project's
// libraries (included by their sources only).

namespace dbfsync {

// One pause of a busy wait.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Calls tryOnce() (true: the lock is taken) up to seven times, with 1, 2, 4
// ... 64 pauses between the tries; returns whether one succeeded. The caller
// blocks on the lock when it did not.
template <class TryOnce>
bool TrySpinning(TryOnce tryOnce) {
    constexpr int kMaxPauses = 64;
    for (int pauses = 1;; pauses *= 2) {
        if (tryOnce()) return true;
        if (pauses > kMaxPauses) return false;
        for (int i = 0; i < pauses; ++i) CpuPause();
    }
}

}  // namespace dbfsync
