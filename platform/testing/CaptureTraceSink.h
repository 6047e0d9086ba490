#pragma once
// A trace sink for tests and benchmarks that keeps the lines in memory, with
// the call that wrote them (in the static dbbackup_platform_testing library,
// not in the platform library or the install): install it with
// SetTraceSink. Thread-safe.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/frameutil/TraceSink.h"

namespace FrameUtil {

class CaptureTraceSink : public TraceSink {
public:
    using Line = TraceLine;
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

}  // namespace FrameUtil
