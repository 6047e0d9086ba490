#pragma once
// The backup controller's commands, as this module serves them.
//
// The module registers both commands with the host's command framework
// while it is loaded (clean-environment first) and removes them when it is
// unloaded. The framework runs the handlers on its general task threads.
// Internal header: hosts reach the commands only through the framework.
#include <cstdint>

#include "dbbackupframe/Export.h"
#include "platform/asn/AsnNull.h"
#include "platform/asn/asn_frame_codes.h"
#include "platform/asn/asn_frame_dbbackup.h"
#include "platform/ovex/OvexTask.h"

namespace DBBACKUP_FRAME {

// Clean-environment: begins the backup (pausing reliable events if some
// module asked for it, reading the backup clock), then checks at once and
// after every wait step until no unsuspended application function runs
// (result 0) or the application time-out is reached while one still runs
// (result 0x47FEE94A, with a listing of both registries in the trace).
// A step is 3000 ms; with prompt wake on it ends as soon as one of these
// answers is due (detail/WaitStep.h).
// Once the module is being unloaded or the process exits, a wait that still
// finds unsuspended functions running answers the time-out at its next step.
// Writes result, process id and process handle into pRes, which must not be
// null. Blocks the calling thread for the whole wait; the request and the
// task are not used.
void OnAsnCleanEnvReq(asn_frame_dbbackup::AsnCleanEnvReq* pReq, asn_frame_dbbackup::AsnCleanEnvRes* pRes,
                      OvexGnlTask* pTask);

// Cancel-clean-environment: ends the backup (resuming reliable events if
// some module asked for pausing; the clock becomes -1). Uses none of its
// arguments; the command has no response message.
void OnAsnCancelCleanEnvReq(asn_frame_dbbackup::AsnCancelCleanEnvReq* pReq, AsnNull* pRes,
                            OvexGnlTask* pTask);

}  // namespace DBBACKUP_FRAME

// Markers naming the registered command codes; they do nothing.
extern "C" {
DBBACKUPFRAME_EXPORT void cmdcode___4193195();
DBBACKUPFRAME_EXPORT void cmdcode___4193196();
}
