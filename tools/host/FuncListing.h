#pragma once
// The host's function-listing command (tools/common/FuncListing.h).
//
// Its handler runs on a general task thread: it has the module list both
// registries with CDBBackupFrameProxy::TraceAppFuncHandle, the module's one
// consistent picture taken under its registry lock, while the trace stand-in
// captures the lines of that thread only, and answers them. So the listing
// goes to the controller and not into the trace file (one trace line says
// that it was served), and the module is used exactly as it is.
#include <string>
#include <vector>

#include "platform/asn/asn_frame_listing.h"

namespace host {

// Registers the command for the life of the process; false when its code is
// taken already. Call once, from main.
bool ServeFuncListing();

// The module's listing of both registries, as the command answers it (the
// lines written with the label tools::kFuncListingLabel), taken on the
// calling thread; false when the coordination state or its registry lock
// cannot be had. Any thread.
bool CaptureFuncListing(std::vector<std::string>& lines);

// Fills the answer with the lines, in order, as long as the encoded answer
// fits one control frame; the lines that do not fit are counted in omitted.
void FillFuncListing(const std::vector<std::string>& lines, asn_frame_dbbackup::AsnFuncListingRes& answer);

}  // namespace host
