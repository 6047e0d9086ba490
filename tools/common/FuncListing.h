#pragma once
// The function-listing command that the example host serves beside the
// module's two backup commands: a controller asks for the listing of both
// function registries and gets the lines of
// CDBBackupFrameProxy::TraceAppFuncHandle back (messages in
// platform/asn/asn_frame_listing.h). A host that does not serve it answers
// the code as an unknown command.
#include <cstdint>

namespace tools {

// Outside the module's codes (4193195 and 4193196).
constexpr std::uint32_t kFuncListingCode = 4193201;

// The label the host passes to TraceAppFuncHandle, so each handle line reads
// "[TraceAppFuncHandle.m_vecAppFuncHandle][listing]: <handle>".
constexpr char kFuncListingLabel[] = "listing";

}  // namespace tools
