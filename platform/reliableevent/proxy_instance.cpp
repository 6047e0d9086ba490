// The service object behind NSTE_util::ReliableEventProxy::Instance().
//
// Only a pointer is kept here: this library sits below libdbbackupframe and
// must not need the service class or the module (see ReliableEventInstall.h).
#include <atomic>

#include "platform/reliableevent/ReliableEventInstall.h"
#include "reliableevent/ReliableEvent.h"

namespace NSTE_util {

namespace {
// Release on install and acquire on read, so a caller of Instance() sees the
// service fully constructed.
std::atomic<ReliableEventProxy*> g_pInstalledService{nullptr};
}  // namespace

void InstallReliableEventProxy(ReliableEventProxy* pService) {
    g_pInstalledService.store(pService, std::memory_order_release);
}

ReliableEventProxy* ReliableEventProxy::Instance() {
    return g_pInstalledService.load(std::memory_order_acquire);
}

}  // namespace NSTE_util
