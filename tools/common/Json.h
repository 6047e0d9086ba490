#pragma once
// The one way the tools write JSON (status, verify, the backup report, the
// manifest): a string that is not valid UTF-8 (a path, a host name, a
// server's message) never aborts the output; each invalid byte becomes
// U+FFFD, so the text stays one valid JSON document and the rest of it is
// kept.
#include <string>

#include <nlohmann/json.hpp>

namespace tools {

inline std::string DumpJson(const nlohmann::json& value, int indent = 2) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tools
