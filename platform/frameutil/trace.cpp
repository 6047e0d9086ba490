// Trace lines: the installed sink, its configuration from the environment,
// and the trace calls.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/frameutil/detail/TraceLine.h"
#include "platform/frameutil/detail/TraceSinks.h"

namespace FrameUtil {

namespace detail {
// The sink of the calling thread's innermost ThreadTraceCapture, or null
// (trace_capture.cpp).
TraceSink* ThreadCaptureSink() noexcept;
}  // namespace detail

namespace {

using detail::kStackLine;

// The sink every trace call writes to; null until the first trace call or
// SetTraceSink. Sinks it points to are kept alive forever (see Installed()).
std::atomic<TraceSink*> g_sink{nullptr};
std::atomic<bool> g_infoEnabled{true};

// What SetTraceSink and the first-use configuration share.
struct InstallState {
    std::mutex mutex;
    // Every sink ever installed; never shrinks, so a pointer read from
    // g_sink stays valid however late a racing thread uses it.
    std::vector<std::shared_ptr<TraceSink>> kept;  // guarded by mutex
    bool configured = false;                      // guarded by mutex
    const std::shared_ptr<TraceSink> stderrSink = detail::NewStderrTraceSink();
};

// Allocated once and never destroyed, so tracing keeps working while static
// objects are destroyed at exit.
InstallState& Installed() {
    static InstallState* state = new InstallState;
    return *state;
}

// Makes the sink current and returns the one it replaces; the caller holds
// state.mutex.
TraceSink* InstallLocked(InstallState& state, const std::shared_ptr<TraceSink>& sink) {
    if (std::find(state.kept.begin(), state.kept.end(), sink) == state.kept.end()) {
        state.kept.push_back(sink);
    }
    return g_sink.exchange(sink.get(), std::memory_order_acq_rel);
}

// Applies the environment once; the caller holds state.mutex. The sink is
// taken from the environment only when no sink is about to be installed.
// Returns why the trace file could not be used, if it could not.
std::string ConfigureLocked(InstallState& state, bool installSinkFromEnvironment) {
    const char* info = std::getenv("DBBACKUP_TRACE_INFO");
    if (info != nullptr && std::strcmp(info, "0") == 0) {
        g_infoEnabled.store(false, std::memory_order_relaxed);
    }
    if (!installSinkFromEnvironment) {
        state.configured = true;
        return std::string();
    }

    std::string failure;
    std::shared_ptr<TraceSink> sink;
    const char* file = std::getenv("DBBACKUP_TRACE_FILE");
    if (file != nullptr && *file != '\0') {
        std::string error;
        sink = MakeFileTraceSink(file, &error);
        if (!sink) failure = std::string("trace file ") + file + " " + error;
    }
    if (!sink) sink = state.stderrSink;
    InstallLocked(state, sink);
    state.configured = true;
    return failure;
}

void EnsureConfigured() {
    InstallState& state = Installed();
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.configured) return;
        failure = ConfigureLocked(state, true);
    }
    if (!failure.empty()) Trace("[FrameUtil::Trace] %s; tracing to stderr.", failure.c_str());
}

// The installed sink; configures from the environment on first use. Null
// only when that configuration ran out of memory.
TraceSink* CurrentSink() noexcept {
    TraceSink* sink = g_sink.load(std::memory_order_acquire);
    if (sink != nullptr) return sink;
    try {
        EnsureConfigured();
    } catch (...) {
        return nullptr;
    }
    return g_sink.load(std::memory_order_acquire);
}

void Emit(TraceSink* sink, TraceKind kind, const char* format, va_list args) noexcept {
    if (TraceSink* capture = detail::ThreadCaptureSink()) sink = capture;
    va_list again;
    va_copy(again, args);
    char stackLine[kStackLine];
    const int length = std::vsnprintf(stackLine, sizeof stackLine, format, args);
    if (length >= 0) {
        const std::size_t size = static_cast<std::size_t>(length);
        if (size < sizeof stackLine) {
            sink->Write(kind, stackLine, size);
        } else {
            std::unique_ptr<char[]> heapLine(new (std::nothrow) char[size + 1]);
            if (heapLine && std::vsnprintf(heapLine.get(), size + 1, format, again) == length) {
                sink->Write(kind, heapLine.get(), size);
            }
        }
    }
    va_end(again);
}

}  // namespace

void detail::FlushInstalledSink() noexcept {
    if (TraceSink* sink = g_sink.load(std::memory_order_acquire)) sink->Flush();
}

TraceSink::~TraceSink() = default;

void TraceSink::Flush() noexcept {}

std::shared_ptr<TraceSink> MakeStderrTraceSink() {
    return Installed().stderrSink;
}

// ---- installation and trace calls ----------------------------------------

void SetTraceSink(std::shared_ptr<TraceSink> sink) {
    detail::RegisterExitHandler();
    InstallState& state = Installed();
    if (!sink) sink = state.stderrSink;
    TraceSink* previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.kept.reserve(state.kept.size() + 1);  // the only step that can fail
        if (!state.configured) ConfigureLocked(state, false);
        previous = InstallLocked(state, sink);
    }
    if (previous != nullptr && previous != sink.get()) previous->Flush();
}

void SetTraceInfoEnabled(bool enabled) {
    EnsureConfigured();
    g_infoEnabled.store(enabled, std::memory_order_relaxed);
}

bool IsTraceInfoEnabled() {
    EnsureConfigured();
    return g_infoEnabled.load(std::memory_order_relaxed);
}

void FlushTrace() {
    if (TraceSink* sink = CurrentSink()) sink->Flush();
}

void Trace(const char* format, ...) {
    TraceSink* sink = CurrentSink();
    if (sink == nullptr) return;
    va_list args;
    va_start(args, format);
    Emit(sink, TraceKind::Trace, format, args);
    va_end(args);
}

void TraceInfo(const char* format, ...) {
    if (!g_infoEnabled.load(std::memory_order_relaxed)) return;
    TraceSink* sink = CurrentSink();
    // The first call may just have read DBBACKUP_TRACE_INFO=0.
    if (sink == nullptr || !g_infoEnabled.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    Emit(sink, TraceKind::Info, format, args);
    va_end(args);
}

}  // namespace FrameUtil
