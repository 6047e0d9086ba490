#pragma once
// Trace output of the framework utility library.
//
// Both calls take a printf-style format and its arguments and write one trace
// line (no line end in the format). Caller-supplied text must always be passed
// as an argument ("%s"), never as the format. Thread-safe; neither call throws
// or calls back into any module. TraceInfo lines can be switched off by the
// host (see TraceSink.h) and then cost one relaxed atomic load.
#include "../PlatformExport.h"

namespace FrameUtil {

PLATFORM_EXPORT void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
PLATFORM_EXPORT void TraceInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace FrameUtil
