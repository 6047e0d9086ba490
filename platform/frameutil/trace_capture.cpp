// Per-thread capture of trace lines.
#include "platform/frameutil/TraceCapture.h"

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

std::vector<CaptureTraceSink::Line> ThreadTraceCapture::Lines() const {
    return m_sink.Lines();
}

std::vector<std::string> ThreadTraceCapture::Texts() const {
    return m_sink.Texts();
}

}  // namespace FrameUtil
