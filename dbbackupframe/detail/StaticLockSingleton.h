#pragma once
// Creation and destruction of the module's singletons under ACE's
// process-wide recursive static-object lock.
//
// The pointer is tested once without the lock (acquire load: a non-null
// pointer always points at a fully constructed object) and again under it,
// so concurrent first calls create exactly one object. Both answer null or
// do nothing when the lock cannot be taken. If creation throws, nothing is
// stored, the lock is released and the exception reaches the caller.
#include <atomic>

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Static_Object_Lock.h>

namespace DBBACKUP_FRAME {
namespace detail {

// create() returns a new object; it runs while the lock is held.
template <class T, class Create>
T* InstanceUnderStaticLock(std::atomic<T*>& slot, Create create) {
    T* p = slot.load(std::memory_order_acquire);
    if (p != nullptr) return p;

    ACE_Recursive_Thread_Mutex* lock = ACE_Static_Object_Lock::instance();
    if (lock == nullptr) return nullptr;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*lock);
    if (!guard.locked()) return nullptr;

    p = slot.load(std::memory_order_relaxed);
    if (p == nullptr) {
        p = create();
        slot.store(p, std::memory_order_release);
    }
    return p;
}

// dispose(p) destroys and frees the object; it runs while the lock is held.
template <class T, class Dispose>
void DestroyUnderStaticLock(std::atomic<T*>& slot, Dispose dispose) {
    if (slot.load(std::memory_order_acquire) == nullptr) return;

    ACE_Recursive_Thread_Mutex* lock = ACE_Static_Object_Lock::instance();
    if (lock == nullptr) return;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*lock);
    if (!guard.locked()) return;

    T* p = slot.load(std::memory_order_relaxed);
    if (p != nullptr) {
        dispose(p);
        slot.store(nullptr, std::memory_order_release);
    }
}

}  // namespace detail
}  // namespace DBBACKUP_FRAME
