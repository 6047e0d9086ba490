#pragma once
// The codes of the backup commands and the results of clean-environment:
// what the module registers and answers, what a host checks for and serves,
// what the controller sends and reads. The messages they carry are in
// asn_frame_dbbackup.h and asn_frame_listing.h.
#include <cstdint>

namespace asn_frame_dbbackup {

// The module's commands: clean-environment (AsnCleanEnvReq, answered with
// AsnCleanEnvRes) and cancel-clean-environment (AsnCancelCleanEnvReq, no
// response message).
constexpr std::uint32_t kCleanEnvCode = 4193195;
constexpr std::uint32_t kCancelCleanEnvCode = 4193196;

// The function listing that the example host serves beside them
// (AsnFuncListingReq, answered with AsnFuncListingRes); outside the module's
// codes.
constexpr std::uint32_t kFuncListingCode = 4193201;

// Results of clean-environment (AsnCleanEnvRes::result): no unsuspended
// application function runs any more ...
constexpr std::int32_t kResultClean = 0;
// ... or some still ran when the application time-out was reached
// (0x47FEE94A).
constexpr std::int32_t kResultAppTimeout = 1207888202;

}  // namespace asn_frame_dbbackup
