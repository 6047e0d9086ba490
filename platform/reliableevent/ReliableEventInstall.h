#pragma once
// How the host tells the reliable-event library which service object
// NSTE_util::ReliableEventProxy::Instance() answers.
//
// The service class derives from ReliableEventProxy, whose inline parts live
// in libdbbackupframe, while the module calls Instance(). To keep the link
// graph free of cycles the library that answers Instance() (this one, below
// the module) knows nothing of the service class: the service, built above
// the module, installs itself here.
#include "../PlatformExport.h"

namespace NSTE_util {
class ReliableEventProxy;

// Installs the service object (null uninstalls). The caller keeps ownership
// and must uninstall before destroying it. Thread-safe.
PLATFORM_EXPORT void InstallReliableEventProxy(ReliableEventProxy* pService);
}  // namespace NSTE_util
