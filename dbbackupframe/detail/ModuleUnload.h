#pragma once
// What the module does before its code goes away.
//
// Internal (hidden in the shared library). Unloading the module (dlclose)
// and process exit both run the module's static destructors.
// DBBackupCommands.cpp places objects around the two command registrations
// so that, when the module is unloaded:
//   1. BeginUnload(): a running clean-environment wait answers at its next
//      wait step (IsUnloading()), and every "CheckTimeFlag" poller the module
//      started ends and is joined (a poll under way finishes first);
//   2. the registrations are removed, each waiting for its running handlers,
//      which is now at most one wait step;
//   3. FinishUnload(): the facade and the coordination object are destroyed,
//      so that nothing the module allocated outlives its code.
// At process exit the signal of step 1 and step 2 happen, and the pollers
// are stopped (a poll under way finishes) but neither ended nor freed:
// other threads may still use the module's objects then, the periodic
// tasks' exit quiesce may not have reached the pollers yet when another
// thread unloads the module, and the pollers' threads stay parked in code
// that stays mapped.
class LogTask;

namespace DBBACKUP_FRAME {
namespace detail {

// Records a poller task before it is started, so that unloading ends it.
// May throw std::bad_alloc (then nothing is recorded). Takes the pollers'
// lock.
void KeepPoller(LogTask* pTask);
// Forgets a poller whose start failed. Takes the pollers' lock.
void ForgetPoller(LogTask* pTask);

// True once the module's unloading (or the process's exit) has begun.
// Lock-free.
bool IsUnloading();

// Steps 1 and 3 above; see the header comment. Take the pollers' lock
// briefly, never while joining; FinishUnload takes the static-object lock.
void BeginUnload();
void FinishUnload();

}  // namespace detail
}  // namespace DBBACKUP_FRAME
