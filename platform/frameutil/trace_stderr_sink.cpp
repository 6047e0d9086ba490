// The stderr sink, the default one.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/frameutil/TraceSink.h"
#include "platform/frameutil/detail/QuietWrites.h"
#include "platform/frameutil/detail/TraceLine.h"
#include "platform/frameutil/detail/TraceSinks.h"

namespace FrameUtil {

namespace {

using detail::FormatPrefix;
using detail::kPrefixCapacity;
using detail::kStackLine;
using detail::QuietWrites;

// Writes the whole range, retrying after partial writes and EINTR; written
// says how much went out. Call with a QuietWrites alive.
bool WriteAll(int fd, const char* data, std::size_t size, std::size_t& written, QuietWrites& quiet) noexcept {
    written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            quiet.Failed(errno);
            return false;
        }
        if (n == 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Lines that stderr took only in part are ended before the next line, so
// that it starts a line of its own.
class StderrTraceSink final : public TraceSink {
public:
    void Write(TraceKind kind, const char* text, std::size_t length) noexcept override {
        char prefix[kPrefixCapacity];
        const std::size_t prefixLength = FormatPrefix(prefix, kind);
        // A line end first when the last line was cut short.
        const std::size_t lead = m_cut.exchange(false, std::memory_order_acq_rel) ? 1 : 0;
        const std::size_t total = lead + prefixLength + length + 1;

        char stackLine[1 + kPrefixCapacity + kStackLine + 1];
        std::unique_ptr<char[]> heapLine;
        char* line = stackLine;
        if (total > sizeof stackLine) {
            heapLine.reset(new (std::nothrow) char[total]);
            if (!heapLine) {
                if (lead != 0) m_cut.store(true, std::memory_order_release);
                return;
            }
            line = heapLine.get();
        }
        line[0] = '\n';
        std::memcpy(line + lead, prefix, prefixLength);
        std::memcpy(line + lead + prefixLength, text, length);
        line[total - 1] = '\n';
        std::size_t written = 0;
        QuietWrites quiet;
        if (!WriteAll(STDERR_FILENO, line, total, written, quiet)) {
            // Cut short inside the line, or before the line end it owed.
            if (written > lead || (lead != 0 && written == 0)) m_cut.store(true, std::memory_order_release);
        }
    }

private:
    std::atomic<bool> m_cut{false};  // stderr holds a line without its end
};

}  // namespace

std::shared_ptr<TraceSink> detail::NewStderrTraceSink() {
    return std::make_shared<StderrTraceSink>();
}

}  // namespace FrameUtil
