#pragma once
// The control channel's trace lines into the stand-ins' trace, as a host
// sends them (ChannelTrace.h), so that a test's CaptureTraceSink sees them.
#include "channel/ChannelTrace.h"
#include "platform/frameutil/FrameTrace.h"

namespace testsupport {

inline void TraceChannelLine(ovexctl::TraceKind kind, const char* line) {
    if (kind == ovexctl::TraceKind::Info) {
        FrameUtil::TraceInfo("%s", line);
    } else {
        FrameUtil::Trace("%s", line);
    }
}

// Installs TraceChannelLine for the life of the object.
class ChannelTraceToFrameTrace {
public:
    ChannelTraceToFrameTrace() { ovexctl::SetTraceFunction(TraceChannelLine); }
    ~ChannelTraceToFrameTrace() { ovexctl::SetTraceFunction(nullptr); }
    ChannelTraceToFrameTrace(const ChannelTraceToFrameTrace&) = delete;
    ChannelTraceToFrameTrace& operator=(const ChannelTraceToFrameTrace&) = delete;
};

}  // namespace testsupport
