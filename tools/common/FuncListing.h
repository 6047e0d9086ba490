#pragma once
// The function-listing command that the example host serves beside the
// module's two backup commands: a controller asks for the listing of both
// function registries and gets the lines of
// CDBBackupFrameProxy::TraceAppFuncHandle back (messages in
// platform/asn/asn_frame_listing.h). A host that does not serve it answers
// the code as an unknown command.
#include "platform/asn/asn_frame_codes.h"

namespace tools {

using asn_frame_dbbackup::kFuncListingCode;

// The label the host passes to TraceAppFuncHandle, so each handle line reads
// "[TraceAppFuncHandle.m_vecAppFuncHandle][listing]: <handle>".
constexpr char kFuncListingLabel[] = "listing";

}  // namespace tools
