/*
 * Fetches a host's function listing and parses its text lines into running and suspended handles.
 * AskFuncListing connects, calls, decodes the answer and hands the lines to ParseFuncListing, a
 * strict parser that accepts two sections in a fixed order and nothing around them. The count of
 * omitted lines decides whether the parser may accept an early end. The caller's listing changes
 * only when parsing succeeds.
 */
#include "tools/ctl/HostListing.h"

#include <algorithm>

#include "platform/asn/AsnType.h"
#include "platform/asn/asn_frame_listing.h"
#include "channel/ControlClient.h"
#include "platform/ovex/OvexTask.h"
#include "tools/common/FuncListing.h"

namespace ctl {

namespace {

// The lines of TraceAppFuncHandle, by section.
constexpr char kRunningSection[] = "[TraceAppFuncHandle.m_vecAppFuncHandle]";
constexpr char kSuspendedSection[] = "[TraceAppFuncHandle.m_vecSuspentFuncHandle]";
constexpr char kBegin[] = " begin ------------------";
constexpr char kEnd[] = " end ------------------";

// A text shorter than the prefix is simply unequal: compare stops at the end of the text and does
// not throw.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Only membership in suspended counts: running {a, b, c} with suspended {c, a} gives {b}. A
// suspended handle that is not in running has no effect.
std::vector<std::string> FuncListing::Holding() const {
    std::vector<std::string> holding;
    for (const std::string& handle : running) {
        if (std::find(suspended.begin(), suspended.end(), handle) == suspended.end()) holding.push_back(handle);
    }
    return holding;
}

nlohmann::json ToJson(const FuncListing& listing) {
    return nlohmann::json{{"running", listing.running},
                          {"suspended", listing.suspended},
                          {"holding", listing.Holding()},
                          {"omitted", listing.omitted}};
}

bool ParseFuncListing(const std::vector<std::string>& lines, const std::string& label, bool complete,
                      FuncListing& listing, std::string& error) {
    struct Section {
        std::string begin, entry, end;
        std::vector<std::string>* handles;
    };
    // The lines are parsed into a local listing, so that a failure halfway leaves the caller's
    // untouched. The sections below point into its two vectors, so it must stay in place until the
    // loop is done.
    FuncListing parsed;
    const std::string running = kRunningSection;
    const std::string suspended = kSuspendedSection;
    const Section sections[2] = {
        {running + kBegin, running + "[" + label + "]: ", running + kEnd, &parsed.running},
        {suspended + kBegin, suspended + "[" + label + "]: ", suspended + kEnd, &parsed.suspended},
    };
    // Steps: 0 before the first begin, 1 inside it, 2 after its end, 3
    // inside the second, 4 after the second end.
    int step = 0;
    // Two begin and end pairs with one entry in the first take step through 1, 1, 2, 3, 4. Begin
    // and end lines must match in full, whereas an entry needs only its prefix and the rest of the
    // line is the handle. At step 4 no branch accepts a line, so anything after the second end is
    // an error.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const Section& section = sections[step < 2 ? 0 : 1];
        const bool inside = step == 1 || step == 3;
        if (!inside && step < 4 && line == section.begin) {
            ++step;
        } else if (inside && line == section.end) {
            ++step;
        } else if (inside && StartsWith(line, section.entry)) {
            section.handles->push_back(line.substr(section.entry.size()));
        } else {
            error = "line " + std::to_string(i + 1) + " of the listing is out of place: " + line;
            return false;
        }
    }
    // With lines left out, any step is a valid end, even 0: no lines at all then parse as two
    // empty lists.
    if (complete && step != 4) {
        error = "the listing ends early, after " + std::to_string(lines.size()) + " lines";
        return false;
    }
    // This replaces the whole struct, so omitted goes back to 0 and the caller has to set it
    // afterwards.
    listing = parsed;
    return true;
}

ListingStatus AskFuncListing(const std::string& address, std::chrono::milliseconds timeout, FuncListing& listing,
                             std::string& error) {
    return AskFuncListing(address, CallOptions{}, timeout, listing, error);
}

ListingStatus AskFuncListing(const std::string& address, const CallOptions& options,
                             std::chrono::milliseconds timeout, FuncListing& listing, std::string& error) {
    const asn_frame_dbbackup::AsnFuncListingReq request;
    ovexctl::ControlClient client;
    const dbbackup::Status connected = ConnectHost(client, address, options, timeout);
    // A failed connection is wrapped as the result of the call, so that one check below reports
    // both kinds of failure with the address.
    const dbbackup::Result<ovexctl::ControlReply> answered =
        connected.ok() ? client.Call(tools::kFuncListingCode, AsnEncodeMessage(request), timeout)
                       : dbbackup::Result<ovexctl::ControlReply>(connected);
    if (!answered.ok()) {
        error = "cannot get the function listing from " + address + ": " + answered.status().message();
        return ListingStatus::Failed;
    }
    const ovexctl::ControlReply& reply = *answered;
    // This must come before the general check of the code, which would report a host without the
    // command as Failed instead of NotAvailable.
    if (reply.code == OVEX_ERR_UNKNOWN_CMD) {
        error = "listing not available: " + address + " does not serve the function listing (an older host)";
        return ListingStatus::NotAvailable;
    }
    if (reply.code != 0) {
        error = "the function listing from " + address + " failed: error " + std::to_string(reply.code) + ": " +
                reply.Text();
        return ListingStatus::Failed;
    }
    asn_frame_dbbackup::AsnFuncListingRes answer;
    try {
        AsnDecodeMessage(answer, reply.body.data(), reply.body.size());
    } catch (const AsnDecodeError& e) {
        error = "the function listing from " + address + " does not decode: " + e.what();
        return ListingStatus::Failed;
    }
    std::vector<std::string> lines;
    lines.reserve(answer.lines.size());
    for (const AsnOctetString& line : answer.lines) lines.push_back(line.Value());
    const bool complete = answer.omitted.Value() == 0;
    std::string why;
    if (!ParseFuncListing(lines, tools::kFuncListingLabel, complete, listing, why)) {
        error = "the function listing from " + address + " does not parse: " + why;
        return ListingStatus::Failed;
    }
    // Set only after ParseFuncListing, which would otherwise reset it to 0 and make a shortened
    // listing look complete.
    listing.omitted = answer.omitted.Value();
    return ListingStatus::Listed;
}

}  // namespace ctl
