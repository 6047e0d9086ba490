// The capturing trace sink of the tests.
#include "platform/testing/CaptureTraceSink.h"

namespace FrameUtil {

// Appends trace lines to a vector in the order writers obtain the mutex. Readers copy under that
// same mutex, so a returned list is a snapshot that later writes or a Clear do not change.
void CaptureTraceSink::Write(TraceKind kind, const char* text, std::size_t length) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        // The length alone bounds the copy, so the text needs no terminator.
        m_lines.push_back(Line{kind, std::string(text, length)});
    } catch (...) {
        // Out of memory: the line is lost, the caller is not disturbed.
    }
}

std::vector<CaptureTraceSink::Line> CaptureTraceSink::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> CaptureTraceSink::Texts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> texts;
    texts.reserve(m_lines.size());
    for (const Line& line : m_lines) texts.push_back(line.text);
    return texts;
}

std::vector<std::string> CaptureTraceSink::Texts(TraceKind kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> texts;
    // Matching lines keep their write order; if none match, the result is empty.
    for (const Line& line : m_lines) {
        if (line.kind == kind) texts.push_back(line.text);
    }
    return texts;
}

void CaptureTraceSink::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

}  // namespace FrameUtil
