#pragma once
// Where the control channel's trace lines go. The server writes one line
// for every refusal and error and one for each address it serves on, each
// starting "[OvexControlServer] "; request bodies never appear in them. A
// host sends them into its own trace with SetTraceFunction; until it does,
// each line goes to stderr, whole, with a line end.
#include "ChannelExport.h"

namespace ovexctl {

enum class TraceKind {
    Error,  // a refusal or a failure
    Info,   // an address being served
};

// Receives one whole line, without a line end. Called on the server's
// threads, several at once: must neither throw nor block for long.
using TraceFunction = void (*)(TraceKind kind, const char* line);

// Where lines go from now on, for every server of the process; null for
// stderr again. Thread-safe; a line being written while the function is
// replaced goes to the old one or the new one.
CHANNEL_EXPORT void SetTraceFunction(TraceFunction function);

}  // namespace ovexctl
