// The file sink: lines buffered, written by a thread of the sink, and
// flushed at exit.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/detail/SpinWait.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/frameutil/detail/QuietWrites.h"
#include "platform/frameutil/detail/TraceLine.h"
#include "platform/frameutil/detail/TraceSinks.h"

namespace FrameUtil {

namespace {

using detail::FormatPrefix;
using detail::kPrefixCapacity;
using detail::QuietWrites;
using detail::RegisterExitHandler;

constexpr std::chrono::milliseconds kWriteInterval{200};
constexpr std::size_t kWriteSoon = 64 * 1024;
constexpr std::size_t kMaxBuffered = 8 * 1024 * 1024;
// The writer keeps a batch buffer of up to this capacity for reuse.
constexpr std::size_t kKeptBatchCapacity = 1024 * 1024;
// Longest wait of one batch for a device that takes nothing (a pipe nobody
// reads). Once a batch has waited that long, later batches do not wait at
// all until the device takes a whole batch again.
constexpr std::chrono::milliseconds kStuckWriteTimeout{1000};

// Set by the exit handler: from then on file sinks write each line at once.
std::atomic<bool> g_exiting{false};

enum class WriteOutcome { Done, Stuck, Failed };

// Writes the range to a non-blocking descriptor, waiting for room until the
// deadline; written says how much the device took, and error the errno of a
// failed write. Call with a QuietWrites alive.
WriteOutcome WriteUntil(int fd, const char* data, std::size_t size, std::size_t& written,
                        std::chrono::steady_clock::time_point deadline, int& error,
                        QuietWrites& quiet) noexcept {
    written = 0;
    error = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return WriteOutcome::Failed;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            quiet.Failed(error);
            return WriteOutcome::Failed;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return WriteOutcome::Stuck;
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            error = errno;
            return WriteOutcome::Failed;
        }
    }
    return WriteOutcome::Done;
}

// Lines as the sinks count them: line ends. A record with line ends in its
// text is that many lines more.
std::size_t CountLines(const char* data, std::size_t size) noexcept {
    return static_cast<std::size_t>(std::count(data, data + size, '\n'));
}

std::string ErrorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

// Steps of a batch write (FileTraceSink::WriteBatch), on the state the sink
// guards with m_ioMutex.

// Writes the rest of the line the device took only in part last time. A
// failed write drops that line (counted) and owes the device a line end.
WriteOutcome FinishCutLine(int fd, std::string& pending, bool& lineEndDue, std::atomic<std::uint64_t>& dropped,
                           std::chrono::steady_clock::time_point deadline, QuietWrites& quiet) noexcept {
    if (pending.empty()) return WriteOutcome::Done;
    std::size_t written = 0;
    int error = 0;
    const WriteOutcome outcome = WriteUntil(fd, pending.data(), pending.size(), written, deadline, error, quiet);
    pending.erase(0, written);
    if (outcome == WriteOutcome::Failed) {
        pending.clear();
        dropped.fetch_add(1, std::memory_order_relaxed);
        lineEndDue = true;
    }
    return outcome;
}

// Writes the line end owed to a line cut short, if one is owed.
WriteOutcome EndCutLine(int fd, bool& lineEndDue, std::chrono::steady_clock::time_point deadline,
                        QuietWrites& quiet) noexcept {
    if (!lineEndDue) return WriteOutcome::Done;
    std::size_t written = 0;
    int error = 0;
    const WriteOutcome outcome = WriteUntil(fd, "\n", 1, written, deadline, error, quiet);
    if (outcome == WriteOutcome::Done) lineEndDue = false;
    return outcome;
}

// After a batch the device did not take whole (written bytes of it went
// out): every line it did not take whole is lost, except the one it took in
// part when it stalled: that one is kept in pending, to be finished later.
// A line cut by a failed write (or one that cannot be kept) is owed a line
// end. Returns the lines lost.
std::size_t KeepCutLine(WriteOutcome outcome, const std::string& batch, std::size_t written, std::string& pending,
                        bool& lineEndDue) noexcept {
    std::size_t lost = CountLines(batch.data() + written, batch.size() - written);
    const bool partial = written > 0 && batch[written - 1] != '\n';
    if (!partial) return lost;
    if (outcome != WriteOutcome::Stuck) {
        lineEndDue = true;
        return lost;
    }
    const std::size_t end = batch.find('\n', written);
    try {
        pending.assign(batch, written, end - written + 1);
        --lost;
    } catch (...) {
        // Out of memory: that line stays cut short, counted as lost.
        lineEndDue = true;
    }
    return lost;
}

// Empties the batch buffer, keeping its memory for the next batch unless it
// grew past kKeptBatchCapacity.
void EmptyBatch(std::string& batch) noexcept {
    if (batch.capacity() > kKeptBatchCapacity) {
        std::string().swap(batch);
    } else {
        batch.clear();
    }
}

// Every live file sink, for the exit handler.
struct FileSinkRegistry {
    std::mutex mutex;
    std::vector<FileTraceSink*> sinks;  // guarded by mutex
};

FileSinkRegistry& FileSinks() {
    static FileSinkRegistry* registry = new FileSinkRegistry;
    return *registry;
}

// Runs at normal exit: flushes every file sink and the installed sink, and
// from then on file sinks write each line at once, so lines traced by later
// exit handlers and static destructors still reach the file.
void FlushTraceAtExit() {
    g_exiting.store(true, std::memory_order_release);
    {
        FileSinkRegistry& registry = FileSinks();
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (FileTraceSink* sink : registry.sinks) sink->Flush();
    }
    detail::FlushInstalledSink();
}

std::once_flag g_exitHandlerOnce;

}  // namespace

void detail::RegisterExitHandler() {
    std::call_once(g_exitHandlerOnce, [] { std::atexit(FlushTraceAtExit); });
}

FileTraceSink::FileTraceSink(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}

// Opens the trace file the safe way for a file in a directory others may
// write to: a symbolic link planted there is not followed, a file (or FIFO)
// another user owns is not written to, a new file is the owner's alone, and opening
// a FIFO never waits for a reader. Writes are non-blocking, so that a device
// that takes nothing cannot hold the writer (or a Flush) for long.
int OpenTraceFile(const std::string& path, std::string* pError) {
    auto fail = [pError](std::string text) {
        if (pError != nullptr) *pError = std::move(text);
        return -1;
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) return fail("is a symbolic link; refused");
        return fail("cannot be opened: " + ErrorText(error));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return fail("cannot be opened: " + ErrorText(error));
    }
    // Devices are the system's (only root can make one), so their owner
    // says nothing about who reads the lines.
    if (!S_ISCHR(info.st_mode) && info.st_uid != ::geteuid()) {
        ::close(fd);
        return fail("belongs to user " + std::to_string(info.st_uid) + ", not to this process's user; refused");
    }
    return fd;
}

std::shared_ptr<FileTraceSink> FileTraceSink::Open(const std::string& path, std::string* pError) {
    int fd = -1;
    try {
        fd = OpenTraceFile(path, pError);
    } catch (...) {
        return nullptr;
    }
    if (fd < 0) return nullptr;
    std::shared_ptr<FileTraceSink> sink;
    try {
        sink.reset(new FileTraceSink(fd, path));
    } catch (...) {
        ::close(fd);
        return nullptr;
    }

    // The writer thread takes no signals: they belong to the host's
    // threads. (Writes on every thread, this one's included, are kept from
    // raising SIGPIPE or SIGXFSZ by QuietWrites.)
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        sink->m_writer = std::thread(&FileTraceSink::RunWriter, sink.get());
    } catch (const std::system_error&) {
        // Destroying the sink without a writer only closes the file.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!sink->m_writer.joinable()) {
        if (pError != nullptr) *pError = "cannot be written: no writer thread";
        return nullptr;
    }

    RegisterExitHandler();
    FileSinkRegistry& registry = FileSinks();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.sinks.push_back(sink.get());
    return sink;
}

FileTraceSink::~FileTraceSink() {
    {
        FileSinkRegistry& registry = FileSinks();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = std::find(registry.sinks.begin(), registry.sinks.end(), this);
        if (it != registry.sinks.end()) registry.sinks.erase(it);
    }
    if (m_writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_writer.join();
    }
    // The last batch may wait its full second, even after a stall.
    WriteBatch(true);
    // A line the device took only in part stays cut short: count it, and end
    // it if the device takes that at once, so that whoever appends to the
    // file next starts a line of their own.
    if (!m_pending.empty()) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        m_lineEndDue = true;
    }
    if (m_lineEndDue) {
        QuietWrites quiet;
        std::size_t written = 0;
        int error = 0;
        WriteUntil(m_fd, "\n", 1, written, std::chrono::steady_clock::now(), error, quiet);
    }
    ::close(m_fd);
}

void FileTraceSink::Write(TraceKind kind, const char* text, std::size_t length) noexcept {
    char prefix[kPrefixCapacity];
    const std::size_t prefixLength = FormatPrefix(prefix, kind);
    const std::size_t lineLength = prefixLength + length + 1;
    bool wakeWriter = false;
    {
        // Many threads append here; a hold is a few copies (SpinWait.h).
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        if (!dbfsync::TrySpinning([&lock] { return lock.try_lock(); })) lock.lock();
        const std::size_t before = m_buffer.size();
        bool room = before + lineLength <= kMaxBuffered;
        if (room) {
            try {
                m_buffer.reserve(before + lineLength);
            } catch (...) {
                room = false;
            }
        }
        if (!room) {
            lock.unlock();
            m_dropped.fetch_add(1 + CountLines(text, length), std::memory_order_relaxed);
            return;
        }
        m_buffer.append(prefix, prefixLength);
        m_buffer.append(text, length);
        m_buffer.push_back('\n');
        wakeWriter = before < kWriteSoon && m_buffer.size() >= kWriteSoon;
    }
    if (wakeWriter) m_wake.notify_one();
    // Once exit began, each line goes out at once; on a stuck device only
    // the first of them waits.
    if (g_exiting.load(std::memory_order_acquire)) WriteBatch(false);
}

// An explicit flush gives the device its full second even after a stall, so
// that what was buffered goes out when the device drains meanwhile.
void FileTraceSink::Flush() noexcept {
    WriteBatch(true);
}

std::uint64_t FileTraceSink::DroppedLines() const noexcept {
    return m_dropped.load(std::memory_order_relaxed);
}

std::uint64_t FileTraceSink::FailedWrites() const noexcept {
    return m_failedWrites.load(std::memory_order_relaxed);
}

void FileTraceSink::RunWriter() noexcept {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        m_wake.wait_for(lock, kWriteInterval,
                        [this] { return m_stop || m_buffer.size() >= kWriteSoon; });
        lock.unlock();
        WriteBatch(false);
        lock.lock();
    }
}

// Lines stay whole in the file: when the device took only part of a line
// before the deadline, the rest of that line is kept and written first next
// time, and only the whole lines after it are dropped (and counted). When a
// write fails inside a line (disk full, file size limit), that line is
// counted as dropped and a line end is owed: it is written before any later
// line, which is dropped while the device takes not even that, so no line
// is ever glued to a cut one. That holds for a pipe whose reader has gone
// (EPIPE) too: what the pipe holds, the cut line with it, goes to the next
// reader. Lines are counted as line ends, both those written and those lost.
void FileTraceSink::WriteBatch(bool fullWait) noexcept {
    std::lock_guard<std::mutex> io(m_ioMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_buffer.swap(m_batch);
    }
    if (m_batch.empty() && m_pending.empty() && !m_lineEndDue) return;
    const auto deadline = std::chrono::steady_clock::now() +
                          (m_stalled && !fullWait ? std::chrono::milliseconds(0) : kStuckWriteTimeout);

    QuietWrites quiet;
    WriteOutcome outcome = FinishCutLine(m_fd, m_pending, m_lineEndDue, m_dropped, deadline, quiet);
    if (outcome == WriteOutcome::Done) outcome = EndCutLine(m_fd, m_lineEndDue, deadline, quiet);
    std::size_t written = 0;
    if (outcome == WriteOutcome::Done && !m_batch.empty()) {
        int error = 0;
        outcome = WriteUntil(m_fd, m_batch.data(), m_batch.size(), written, deadline, error, quiet);
    }

    if (outcome == WriteOutcome::Done) {
        m_stalled = false;
    } else {
        if (outcome == WriteOutcome::Stuck) {
            m_stalled = true;
        } else {
            m_failedWrites.fetch_add(1, std::memory_order_relaxed);
        }
        const std::size_t lost = KeepCutLine(outcome, m_batch, written, m_pending, m_lineEndDue);
        if (lost > 0) m_dropped.fetch_add(lost, std::memory_order_relaxed);
    }
    EmptyBatch(m_batch);
}

std::shared_ptr<TraceSink> MakeFileTraceSink(const std::string& path, std::string* pError) {
    return FileTraceSink::Open(path, pError);
}

}  // namespace FrameUtil
