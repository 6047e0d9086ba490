#pragma once
// Pieces shared by the benchmark programs.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include <ace/Thread.h>

#include "platform/frameutil/TraceSink.h"

namespace dbfbench {

// Takes every line and does nothing with it.
class NullSink : public FrameUtil::TraceSink {
public:
    void Write(FrameUtil::TraceKind, const char*, std::size_t) noexcept override {}
};

// The directory for the files the benchmarks write: DBBACKUP_BENCH_DIR, or
// /tmp.
inline std::string BenchDir() {
    const char* dir = std::getenv("DBBACKUP_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The function name every benchmark's guard uses.
inline const std::string& FunctionName() {
    static const std::string name = "ApplicationFunction";
    return name;
}

// "<name>_<id of the calling thread>", built the way DBBackupGuardFrame::Enter
// builds a function handle.
inline std::string BuildHandle(const std::string& name) {
    char digits[std::numeric_limits<ACE_thread_t>::digits10 + 1];
    const std::to_chars_result id = std::to_chars(std::begin(digits), std::end(digits), ACE_Thread::self());
    std::string handle;
    handle.reserve(name.size() + 1 + static_cast<std::size_t>(id.ptr - digits));
    handle.append(name).append(1, '_').append(digits, id.ptr);
    return handle;
}

// A handle of the same length and shape as a guard's, as another thread
// running the same function would register it: a comparison with it runs
// through most of the bytes.
inline std::string OtherHandle(int i) {
    return FunctionName() + "_" + std::to_string(140000000000000UL + static_cast<unsigned long>(i));
}

}  // namespace dbfbench
