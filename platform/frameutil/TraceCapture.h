#pragma once
// Control of the trace stand-in: capture the trace lines of one thread.
//
// While a ThreadTraceCapture lives, every Trace and TraceInfo line written
// by the thread that made it goes into the capture instead of the installed
// sink; lines of other threads go to the sink as before. A host uses it to
// answer with what a call traces (for example a listing of the module's
// registries) without putting that into its trace file. TraceInfo lines are
// captured only while they are switched on, as they are written only then.
//
// Captures nest: the innermost one of a thread takes the lines, and when it
// ends the one around it takes them again. An object is made, used and
// destroyed by one thread; it is neither copyable nor movable.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "../PlatformExport.h"
#include "TraceSink.h"

namespace FrameUtil {

class PLATFORM_EXPORT ThreadTraceCapture {
public:
    ThreadTraceCapture();
    ~ThreadTraceCapture();

    // The lines captured so far, in order, with the call that wrote them.
    std::vector<TraceLine> Lines() const;
    // Their texts.
    std::vector<std::string> Texts() const;

    ThreadTraceCapture(const ThreadTraceCapture&) = delete;
    ThreadTraceCapture& operator=(const ThreadTraceCapture&) = delete;

private:
    // Where the trace stand-in writes the capturing thread's lines.
    class LineSink : public TraceSink {
    public:
        void Write(TraceKind kind, const char* text, std::size_t length) noexcept override;
        std::vector<TraceLine> Lines() const;

    private:
        mutable std::mutex m_mutex;
        std::vector<TraceLine> m_lines;  // guarded by m_mutex
    };

    LineSink m_sink;
    TraceSink* m_pOuter;  // the sink of the capture around this one, if any
};

}  // namespace FrameUtil
