#pragma once
// The reliable-event service of the host: a small in-process event service
// with real pause and resume. Events published for a paused id are held, in
// order, and delivered on resume; none is dropped. The service records every
// backup pause and resume call it receives, for tests and diagnostics.
//
// Built above libdbbackupframe (it derives from ReliableEventProxy); link it
// into the host program together with the module.
#include <cstdint>
#include <vector>

#include "reliableevent/ReliableEvent.h"

namespace NSTE_util {

class ReliableEventService;

// One PauseEventByDbBackup or ResumeEventByDbBackup call as received.
struct BackupPauseCall {
    enum Kind { Pause, Resume } kind;
    std::vector<std::int32_t> ids;  // the list received by a pause call
};

// The process's service object, created and installed behind
// ReliableEventProxy::Instance() on first call. Thread-safe.
ReliableEventService& ProcessReliableEventService();

}  // namespace NSTE_util
