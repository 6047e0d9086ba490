#pragma once
// Controls of the trace stand-in: where trace lines go.
//
// A sink receives each formatted line once, whole, without decoration; the
// stderr and file sinks add a UTC timestamp, the kind and the thread id and
// write the line in one piece so that lines of concurrent threads never
// interleave. Installed sinks stay alive until the process ends, so a thread
// that is tracing while the sink is replaced never touches freed memory.
//
// Configuration read at the first trace call when no sink was installed:
//   DBBACKUP_TRACE_FILE  path of a trace file (default: stderr)
//   DBBACKUP_TRACE_INFO  "0" switches TraceInfo lines off
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatformExport.h"

namespace FrameUtil {

enum class TraceKind { Trace, Info };

// Receives trace lines. Write may be called from many threads at once and
// must neither throw nor block its caller for long.
class PLATFORM_EXPORT TraceSink {
public:
    virtual ~TraceSink();
    virtual void Write(TraceKind kind, const char* text, std::size_t length) noexcept = 0;
    // Pushes buffered lines out; called at exit and when the sink is replaced.
    virtual void Flush() noexcept;
};

// Keeps lines in memory, with the call that wrote them; for tests.
class PLATFORM_EXPORT CaptureTraceSink : public TraceSink {
public:
    struct Line {
        TraceKind kind;
        std::string text;
    };
    void Write(TraceKind kind, const char* text, std::size_t length) noexcept override;
    std::vector<Line> Lines() const;
    // Texts of all lines, or of the lines of one kind.
    std::vector<std::string> Texts() const;
    std::vector<std::string> Texts(TraceKind kind) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;  // guarded by m_mutex
};

// Writes each decorated line to stderr with one system call.
PLATFORM_EXPORT std::shared_ptr<TraceSink> MakeStderrTraceSink();

// Appends decorated lines to a file. Lines are buffered and written in
// batches by a background thread at least once a second and at exit; a
// failing device drops lines (counted) instead of blocking callers.
// Returns null if the file cannot be opened.
PLATFORM_EXPORT std::shared_ptr<TraceSink> MakeFileTraceSink(const std::string& path);

// Installs the sink for all later trace lines; null restores stderr.
PLATFORM_EXPORT void SetTraceSink(std::shared_ptr<TraceSink> sink);

// Switches TraceInfo lines on or off (on by default).
PLATFORM_EXPORT void SetTraceInfoEnabled(bool enabled);
PLATFORM_EXPORT bool IsTraceInfoEnabled();

// Flushes the installed sink.
PLATFORM_EXPORT void FlushTrace();

}  // namespace FrameUtil
