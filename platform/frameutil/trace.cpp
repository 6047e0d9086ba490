// Trace lines: formatting, the installed sink and the three sinks.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "platform/detail/SpinWait.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/TraceSink.h"

namespace FrameUtil {

namespace detail {
// The sink of the calling thread's innermost ThreadTraceCapture, or null
// (trace_capture.cpp).
TraceSink* ThreadCaptureSink() noexcept;
}  // namespace detail

namespace {

// Lines up to this length (without the terminating NUL) are formatted on the
// stack; longer ones are formatted again into a buffer of their exact size.
constexpr std::size_t kStackLine = 512;
// Room for "YYYY-MM-DDThh:mm:ss.uuuuuuZ TRACE <thread id> " with any values.
constexpr std::size_t kPrefixCapacity = 128;

constexpr std::chrono::milliseconds kWriteInterval{200};
constexpr std::size_t kWriteSoon = 64 * 1024;
constexpr std::size_t kMaxBuffered = 8 * 1024 * 1024;
// The writer keeps a batch buffer of up to this capacity for reuse.
constexpr std::size_t kKeptBatchCapacity = 1024 * 1024;
// Longest wait of one batch for a device that takes nothing (a pipe nobody
// reads). Once a batch has waited that long, later batches do not wait at
// all until the device takes a whole batch again.
constexpr std::chrono::milliseconds kStuckWriteTimeout{1000};

// The sink every trace call writes to; null until the first trace call or
// SetTraceSink. Sinks it points to are kept alive forever (see Installed()).
std::atomic<TraceSink*> g_sink{nullptr};
std::atomic<bool> g_infoEnabled{true};
// Set by the exit handler: from then on file sinks write each line at once.
std::atomic<bool> g_exiting{false};

// Keeps the writes made while it lives from raising SIGPIPE (a pipe or
// socket whose reader has gone) or SIGXFSZ (a file past the process's size
// limit) on the calling thread, whatever the host's signal dispositions and
// masks: a trace line must never end the process. The two signals are
// blocked on the calling thread meanwhile, and one that a failed write
// raised is taken off the thread (sigtimedwait with no wait) before the
// thread's mask is restored. A signal of either kind that was pending for
// the thread before stays pending: it was not ours. (Only a thread that had
// it blocked can have it pending, so only such a thread asks.) The write
// then just fails, with EPIPE or EFBIG. The caller's errno is kept.
class QuietWrites {
public:
    QuietWrites() noexcept : m_errno(errno) {
        sigemptyset(&m_quiet);
        sigaddset(&m_quiet, SIGPIPE);
        sigaddset(&m_quiet, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &m_quiet, &m_previous);
        const bool pipeBlocked = sigismember(&m_previous, SIGPIPE) == 1;
        const bool sizeBlocked = sigismember(&m_previous, SIGXFSZ) == 1;
        m_restore = !pipeBlocked || !sizeBlocked;
        if (pipeBlocked || sizeBlocked) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            m_pipeWasPending = pipeBlocked && sigismember(&pending, SIGPIPE) == 1;
            m_sizeWasPending = sizeBlocked && sigismember(&pending, SIGXFSZ) == 1;
        }
    }
    ~QuietWrites() {
        sigset_t raised;
        sigemptyset(&raised);
        if (m_pipeRaised && !m_pipeWasPending) sigaddset(&raised, SIGPIPE);
        if (m_sizeRaised && !m_sizeWasPending) sigaddset(&raised, SIGXFSZ);
        const timespec noWait{0, 0};
        while (!sigisemptyset(&raised)) {
            const int taken = sigtimedwait(&raised, nullptr, &noWait);
            if (taken > 0) {
                sigdelset(&raised, taken);
            } else if (errno != EINTR) {
                break;  // EAGAIN: nothing (more) was raised, as when it is ignored
            }
        }
        if (m_restore) pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
        errno = m_errno;
    }
    QuietWrites(const QuietWrites&) = delete;
    QuietWrites& operator=(const QuietWrites&) = delete;

    // Notes the error of a failed write: the signal it raised, if any.
    void Failed(int error) noexcept {
        if (error == EPIPE) m_pipeRaised = true;
        if (error == EFBIG) m_sizeRaised = true;
    }

private:
    const int m_errno;
    sigset_t m_quiet;
    sigset_t m_previous;
    bool m_restore = true;  // the mask was changed
    bool m_pipeWasPending = false;
    bool m_sizeWasPending = false;
    bool m_pipeRaised = false;
    bool m_sizeRaised = false;
};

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

// What every line of one thread shares, kept per thread so that a line costs
// a clock read, six digits and a few copies: the thread id in decimal, and
// the date and time of the last whole second a line of the thread was
// stamped with. Trivially destructible, so no thread-exit work is
// registered.
struct PrefixCache {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    char dateTime[48] = {};  // "2026-12-23T00:01:25"
    std::size_t dateTimeLength = 0;
    char threadId[24] = {};
    std::size_t threadIdLength = 0;
};
thread_local PrefixCache t_prefix;

// "2026-12-23T00:01:25.123456Z TRACE 140234567 ": UTC time, kind, thread id.
std::size_t FormatPrefix(char (&out)[kPrefixCapacity], TraceKind kind) noexcept {
    PrefixCache& cache = t_prefix;
    if (cache.threadIdLength == 0) {
        const auto id = std::to_chars(std::begin(cache.threadId), std::end(cache.threadId),
                                      static_cast<unsigned long>(::pthread_self()));
        cache.threadIdLength = static_cast<std::size_t>(id.ptr - cache.threadId);
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cache.second) {
        tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        const int n = std::snprintf(cache.dateTime, sizeof cache.dateTime, "%04d-%02d-%02dT%02d:%02d:%02d",
                                    utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                    utc.tm_sec);
        cache.dateTimeLength = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof cache.dateTime - 1);
        cache.second = now.tv_sec;
    }

    static constexpr char kTrace[] = "Z TRACE ";
    static constexpr char kInfo[] = "Z INFO ";
    const char* const kindText = kind == TraceKind::Info ? kInfo : kTrace;
    const std::size_t kindLength = kind == TraceKind::Info ? sizeof kInfo - 1 : sizeof kTrace - 1;
    static_assert(sizeof PrefixCache::dateTime + 8 + sizeof kTrace + sizeof PrefixCache::threadId < kPrefixCapacity,
                  "the prefix buffer holds every prefix");

    char* p = out;
    std::memcpy(p, cache.dateTime, cache.dateTimeLength);
    p += cache.dateTimeLength;
    *p++ = '.';
    long micros = static_cast<long>(now.tv_nsec / 1000);
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    p += 6;
    std::memcpy(p, kindText, kindLength);
    p += kindLength;
    std::memcpy(p, cache.threadId, cache.threadIdLength);
    p += cache.threadIdLength;
    *p++ = ' ';
    return static_cast<std::size_t>(p - out);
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

// What SetTraceSink and the first-use configuration share.
struct InstallState {
    std::mutex mutex;
    // Every sink ever installed; never shrinks, so a pointer read from
    // g_sink stays valid however late a racing thread uses it.
    std::vector<std::shared_ptr<TraceSink>> kept;  // guarded by mutex
    bool configured = false;                      // guarded by mutex
    const std::shared_ptr<TraceSink> stderrSink = std::make_shared<StderrTraceSink>();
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

// ---- file sinks -----------------------------------------------------------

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
    if (TraceSink* sink = g_sink.load(std::memory_order_acquire)) sink->Flush();
}

std::once_flag g_exitHandlerOnce;

void RegisterExitHandler() {
    std::call_once(g_exitHandlerOnce, [] { std::atexit(FlushTraceAtExit); });
}

}  // namespace

// ---- sinks ----------------------------------------------------------------

TraceSink::~TraceSink() = default;

void TraceSink::Flush() noexcept {}

std::shared_ptr<TraceSink> MakeStderrTraceSink() {
    return Installed().stderrSink;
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
    WriteOutcome outcome = WriteOutcome::Done;
    std::size_t written = 0;
    int error = 0;
    if (!m_pending.empty()) {
        outcome = WriteUntil(m_fd, m_pending.data(), m_pending.size(), written, deadline, error, quiet);
        m_pending.erase(0, written);
        if (outcome == WriteOutcome::Failed) {
            m_pending.clear();
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            m_lineEndDue = true;
        }
    }
    if (outcome == WriteOutcome::Done && m_lineEndDue) {
        outcome = WriteUntil(m_fd, "\n", 1, written, deadline, error, quiet);
        if (outcome == WriteOutcome::Done) m_lineEndDue = false;
    }
    written = 0;
    if (outcome == WriteOutcome::Done && !m_batch.empty()) {
        outcome = WriteUntil(m_fd, m_batch.data(), m_batch.size(), written, deadline, error, quiet);
    }

    if (outcome == WriteOutcome::Done) {
        m_stalled = false;
    } else {
        // Every line the device did not take whole is lost, except the one
        // it took in part when it stalled: that one is finished later.
        std::size_t lost = CountLines(m_batch.data() + written, m_batch.size() - written);
        const bool partial = written > 0 && m_batch[written - 1] != '\n';
        if (outcome == WriteOutcome::Stuck) {
            m_stalled = true;
            if (partial) {
                const std::size_t end = m_batch.find('\n', written);
                try {
                    m_pending.assign(m_batch, written, end - written + 1);
                    --lost;
                } catch (...) {
                    // Out of memory: that line stays cut short, counted as lost.
                    m_lineEndDue = true;
                }
            }
        } else {
            m_failedWrites.fetch_add(1, std::memory_order_relaxed);
            if (partial) m_lineEndDue = true;
        }
        if (lost > 0) m_dropped.fetch_add(lost, std::memory_order_relaxed);
    }
    if (m_batch.capacity() > kKeptBatchCapacity) {
        std::string().swap(m_batch);
    } else {
        m_batch.clear();
    }
}

std::shared_ptr<TraceSink> MakeFileTraceSink(const std::string& path, std::string* pError) {
    return FileTraceSink::Open(path, pError);
}

// ---- installation and trace calls ----------------------------------------

void SetTraceSink(std::shared_ptr<TraceSink> sink) {
    RegisterExitHandler();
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
