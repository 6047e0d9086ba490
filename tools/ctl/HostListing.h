#pragma once
// The controller's side of the function listing (tools/common/FuncListing.h):
// which application functions of a host are running and which of them are
// suspended, from the module's own listing of both registries. The running
// functions that are not suspended are the ones that hold up a backup.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/ctl/HostCalls.h"

namespace ctl {

struct FuncListing {
    std::vector<std::string> running;    // handles of the running functions, in order of registration
    std::vector<std::string> suspended;  // handles of the suspended functions, in order of suspension
    // Lines the host left out so that its answer fit one frame; when not 0
    // the lists above are incomplete.
    std::int64_t omitted = 0;

    // Running and not suspended, in the order of running: the functions that
    // keep the host from being clean.
    std::vector<std::string> Holding() const;
};

// {"running": [...], "suspended": [...], "holding": [...], "omitted": N},
// for the JSON reports.
nlohmann::json ToJson(const FuncListing& listing);

enum class ListingStatus {
    Listed,        // listing filled
    NotAvailable,  // the host does not serve the listing (an older host); error says so
    Failed,        // unreachable, error answer, or an answer that does not parse; error says why
};

// Asks the host at address (a Unix socket path or tls://HOST:PORT) for
// its listing, reached as options say (the peer check of --host-uid, the
// controller's TLS files). timeout bounds connecting and the call each. The
// error text names the address.
ListingStatus AskFuncListing(const std::string& address, const CallOptions& options,
                             std::chrono::milliseconds timeout, FuncListing& listing, std::string& error);
// The same with the default options (a host of this user or root).
ListingStatus AskFuncListing(const std::string& address, std::chrono::milliseconds timeout, FuncListing& listing,
                             std::string& error);

// Parses the lines of a listing written with the given label. complete is
// false when the host left lines out at the end; the end lines may then be
// missing. False, with error naming the line, for a line out of place.
bool ParseFuncListing(const std::vector<std::string>& lines, const std::string& label, bool complete,
                      FuncListing& listing, std::string& error);

}  // namespace ctl
