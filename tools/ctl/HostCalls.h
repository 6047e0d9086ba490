#pragma once
// The controller's side of the backup commands: one call each over a
// host's control socket.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/Status.h"
#include "platform/asn/asn_frame_codes.h"
#include "channel/ControlClient.h"
#include "channel/TlsFiles.h"

namespace ctl {

using asn_frame_dbbackup::kCancelCleanEnvCode;
using asn_frame_dbbackup::kCleanEnvCode;
using asn_frame_dbbackup::kResultAppTimeout;
using asn_frame_dbbackup::kResultClean;

// How long connecting and the calls that answer at once may take.
constexpr std::chrono::milliseconds kQuickCallTimeout{10000};

// How every call reaches a host.
struct CallOptions {
    // The uid the host must run as (or root); by default the controller's own.
    bool requireHostUid = false;
    uid_t hostUid = 0;
    // The controller's certificate, key and CA bundle, for hosts at a
    // tls:// address (ControllerTls.h); empty when it has none.
    ovexctl::TlsFiles tls;
};

// Connects a client to a host's address with the checks of options: the
// peer's uid on a Unix socket, the certificates over TLS (a tls:// address
// without the controller's TLS files fails at once, saying which are
// needed: kInvalidArgument); kUnavailable when the host cannot be reached
// or is refused.
dbbackup::Status ConnectHost(ovexctl::ControlClient& client, const std::string& address, const CallOptions& options,
                             std::chrono::milliseconds timeout);

// What a host answered to clean-environment.
struct CleanEnvAnswer {
    std::int64_t procId = 0;
    std::int64_t procHandle = 0;
    std::int64_t result = 0;
};

// "0 (clean)", "1207888202 (application time-out)" or the bare number.
std::string DescribeResult(std::int64_t result);

// Sends clean-environment over a connected client and waits for the answer
// at most timeout (a host answers when it is clean or when its application
// time-out is reached; the caller derives the bound from the backup clock).
// The answer, or why there is none: the call failed or timed out
// (kUnavailable), the host answered with an error or the answer does not
// decode (kFailed).
dbbackup::Result<CleanEnvAnswer> CallCleanEnv(ovexctl::ControlClient& client, std::chrono::milliseconds timeout);

// Sends cancel-clean-environment over a connected client (the one the
// clean-environment call went over), bounded by timeout. Not ok when the
// call fails (kUnavailable) or the host answers with an error (kFailed).
dbbackup::Status CallCancelOn(ovexctl::ControlClient& client, std::chrono::milliseconds timeout);

// Connects and sends cancel-clean-environment, each step bounded by timeout.
// Not ok when the host cannot be reached or answers with an error.
dbbackup::Status CallCancel(const std::string& address, const CallOptions& options, std::chrono::milliseconds timeout);

// Whether the host serves the command, asked without running it: a request
// body that cannot decode reaches the decoder only for a registered code.
// A host that refuses this controller (kChannelRefusedPeer) is Unreachable.
enum class Probe { Registered, NotRegistered, Unreachable, Unexpected };
Probe ProbeCommand(const std::string& address, std::uint32_t code, const CallOptions& options,
                   std::chrono::milliseconds timeout, std::string& detail);

}  // namespace ctl
