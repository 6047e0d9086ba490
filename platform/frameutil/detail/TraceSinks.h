#pragma once
// What the installed sink (trace.cpp) and the sinks (trace_stderr_sink.cpp,
// trace_file_sink.cpp) need of each other.
#include <memory>

#include "platform/frameutil/TraceSink.h"

namespace FrameUtil {
namespace detail {

// A new stderr sink; the installed state keeps the one MakeStderrTraceSink
// returns.
std::shared_ptr<TraceSink> NewStderrTraceSink();

// Flushes the installed sink, if one is installed; installs none.
void FlushInstalledSink() noexcept;

// Registers, once, the exit handler that flushes every file sink and the
// installed sink.
void RegisterExitHandler();

}  // namespace detail
}  // namespace FrameUtil
