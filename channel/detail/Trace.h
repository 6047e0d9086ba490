#pragma once
// The channel's own end of ChannelTrace.h. Internal to the channel library.
#include <string>

#include "../ChannelTrace.h"

namespace ovexctl {
namespace trace {

// Passes one line to the host's trace function, or writes it to stderr.
void Write(TraceKind kind, const std::string& line) noexcept;

}  // namespace trace
}  // namespace ovexctl
