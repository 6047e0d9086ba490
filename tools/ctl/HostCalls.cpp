/*
 * Carries the backup commands to a host over its control channel and turns what comes back into a
 * Status, an answer or a Probe. ConnectHost applies the peer checks and is the way in for
 * CallCancel and ProbeCommand, while CallCleanEnv and CallCancelOn expect a client that is already
 * connected. A call can fail at two levels, which are checked in turn: no reply at all, then a
 * reply with a nonzero code.
 */
#include "tools/ctl/HostCalls.h"

#include <vector>

#include "platform/asn/AsnType.h"
#include "platform/asn/asn_frame_dbbackup.h"
#include "channel/ControlAddress.h"
#include "platform/ovex/OvexTask.h"
#include "tools/ctl/ControllerTls.h"

namespace ctl {

namespace {

// The text of an error reply: "error <code>: <text>".
std::string ReplyError(const ovexctl::ControlReply& reply) {
    return "error " + std::to_string(reply.code) + ": " + reply.Text();
}

}  // namespace

std::string DescribeResult(std::int64_t result) {
    if (result == kResultClean) return "0 (clean)";
    if (result == kResultAppTimeout) return "1207888202 (application time-out)";
    return std::to_string(result);
}

dbbackup::Status ConnectHost(ovexctl::ControlClient& client, const std::string& address, const CallOptions& options,
                             std::chrono::milliseconds timeout) {
    // The uid requirement and the TLS files are given to the client before Connect, because they
    // govern how the connection is made and whom it accepts.
    if (options.requireHostUid) client.RequirePeerUid(options.hostUid);
    if (ovexctl::IsTlsAddress(address)) {
        if (!HasTlsFiles(options.tls)) return dbbackup::Status::InvalidArgument(MissingTlsFilesError(address));
        client.SetTls(options.tls);
    }
    return client.Connect(address, timeout);
}

dbbackup::Result<CleanEnvAnswer> CallCleanEnv(ovexctl::ControlClient& client, std::chrono::milliseconds timeout) {
    const asn_frame_dbbackup::AsnCleanEnvReq request;
    // Zero would mean no limit to the client.
    if (timeout.count() <= 0) timeout = std::chrono::milliseconds(1);
    const dbbackup::Result<ovexctl::ControlReply> answered =
        client.Call(kCleanEnvCode, AsnEncodeMessage(request), timeout);
    if (!answered.ok()) return answered.status();
    const ovexctl::ControlReply& reply = *answered;
    // An error reply carries text instead of an encoded answer, so the code has to be checked
    // before the body is decoded.
    if (reply.code != 0) return dbbackup::Status::Failed(ReplyError(reply));
    asn_frame_dbbackup::AsnCleanEnvRes response;
    // The decoder reports a malformed body by throwing; catching it here lets callers deal with a
    // Status alone.
    try {
        AsnDecodeMessage(response, reply.body.data(), reply.body.size());
    } catch (const AsnDecodeError& e) {
        return dbbackup::Status::Failed(std::string("the answer does not decode: ") + e.what());
    }
    CleanEnvAnswer answer;
    answer.procId = response.procId.Value();
    answer.procHandle = response.procHandle.Value();
    answer.result = response.result.Value();
    return answer;
}

// Unlike CallCleanEnv this passes timeout on unchanged, so the caller must give a positive one:
// the client takes zero as no limit.
dbbackup::Status CallCancelOn(ovexctl::ControlClient& client, std::chrono::milliseconds timeout) {
    const asn_frame_dbbackup::AsnCancelCleanEnvReq request;
    const dbbackup::Result<ovexctl::ControlReply> answered =
        client.Call(kCancelCleanEnvCode, AsnEncodeMessage(request), timeout);
    if (!answered.ok()) return answered.status();
    if (answered->code != 0) return dbbackup::Status::Failed(ReplyError(*answered));
    return dbbackup::Status::Ok();
}

// Connecting and calling each get the full timeout, so with kQuickCallTimeout this can take about
// 20 s, not 10.
dbbackup::Status CallCancel(const std::string& address, const CallOptions& options, std::chrono::milliseconds timeout) {
    ovexctl::ControlClient client;
    const dbbackup::Status connected = ConnectHost(client, address, options, timeout);
    if (!connected.ok()) return connected;
    return CallCancelOn(client, timeout);
}

// detail is filled on every path, even for Registered, where it holds the host's decode error. A
// caller must therefore go by the returned value and not by whether detail is empty.
Probe ProbeCommand(const std::string& address, std::uint32_t code, const CallOptions& options,
                   std::chrono::milliseconds timeout, std::string& detail) {
    // An ASN.1 NULL where an empty SEQUENCE is expected.
    const std::vector<std::uint8_t> undecodable = {0x05, 0x00};
    ovexctl::ControlClient client;
    const dbbackup::Status connected = ConnectHost(client, address, options, timeout);
    if (!connected.ok()) {
        detail = connected.message();
        return Probe::Unreachable;
    }
    const dbbackup::Result<ovexctl::ControlReply> answered = client.Call(code, undecodable, timeout);
    if (!answered.ok()) {
        detail = answered.status().message();
        return Probe::Unreachable;
    }
    const ovexctl::ControlReply& reply = *answered;
    detail = ReplyError(reply);
    // Connected, but not allowed to send commands (a Unix-socket peer of
    // another user, a TLS identity not on the host's allow-list): the host
    // cannot be asked, as if it could not be reached.
    if (reply.code == ovexctl::kChannelRefusedPeer) {
        detail = "the host refused this controller: " + detail;
        return Probe::Unreachable;
    }
    if (reply.code == OVEX_ERR_DECODE) return Probe::Registered;
    if (reply.code == OVEX_ERR_UNKNOWN_CMD) return Probe::NotRegistered;
    // Code 0 ends here too: a host that accepts the undecodable body has not shown whether it
    // serves the command.
    return Probe::Unexpected;
}

}  // namespace ctl
