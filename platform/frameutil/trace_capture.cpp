// Per-thread capture of trace lines.
#include "platform/frameutil/TraceCapture.h"

#include <utility>

namespace FrameUtil {

namespace {

// The sink of this thread's innermost capture. A plain pointer, so a thread
// that never captures pays no thread-exit work.
thread_local TraceSink* t_captureSink = nullptr;

}  // namespace

namespace detail {

// trace.cpp hands each line of a capturing thread to this sink instead of
// the installed one. One thread-local read.
TraceSink* ThreadCaptureSink() noexcept;

TraceSink* ThreadCaptureSink() noexcept {
    return t_captureSink;
}

}  // namespace detail

ThreadTraceCapture::ThreadTraceCapture() : m_pOuter(t_captureSink) {
    t_captureSink = &m_sink;
}

ThreadTraceCapture::~ThreadTraceCapture() {
    t_captureSink = m_pOuter;
}

std::vector<TraceLine> ThreadTraceCapture::Lines() const {
    return m_sink.Lines();
}

std::vector<std::string> ThreadTraceCapture::Texts() const {
    std::vector<std::string> texts;
    for (TraceLine& line : m_sink.Lines()) texts.push_back(std::move(line.text));
    return texts;
}

void ThreadTraceCapture::LineSink::Write(TraceKind kind, const char* text, std::size_t length) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        m_lines.push_back(TraceLine{kind, std::string(text, length)});
    } catch (...) {
        // Out of memory: the line is lost, the caller is not disturbed.
    }
}

std::vector<TraceLine> ThreadTraceCapture::LineSink::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

}  // namespace FrameUtil
