#pragma once
// Controls of the trace stand-in: where trace lines go.
//
// A sink receives each formatted line once, whole, without decoration; the
// stderr and file sinks add a UTC timestamp, the kind and the thread id and
// write the line in one piece so that lines of concurrent threads never
// interleave. Installed sinks stay alive until the process ends, so a thread
// that is tracing while the sink is replaced never touches freed memory.
//
// Configuration, read once at the first call of any function here or in
// FrameTrace.h (thread-safe):
//   DBBACKUP_TRACE_FILE  path of a trace file (default: stderr); ignored when
//                        that first call is SetTraceSink. A file that cannot
//                        be opened or is refused (see FileTraceSink::Open)
//                        leaves stderr, with a trace line saying why.
//   DBBACKUP_TRACE_INFO  "0" switches TraceInfo lines off
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../PlatformExport.h"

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

// A trace line as a capture keeps it: the call that wrote it and its text.
struct TraceLine {
    TraceKind kind;
    std::string text;
};

// Writes each decorated line to stderr with one write, without
// raising SIGPIPE or SIGXFSZ; a line stderr took only in part is ended
// before the next one.
PLATFORM_EXPORT std::shared_ptr<TraceSink> MakeStderrTraceSink();

// Appends decorated lines to a file. Callers only append the line to an
// in-memory buffer; a writer thread of the sink writes the buffer out at
// least every 200 ms, and sooner once it holds 64 KiB. While more than 8 MiB
// wait (the writer is stuck or the device slow), further lines are dropped
// and counted instead of blocking callers; a batch whose write fails (disk
// full) is dropped and counted too. Writes never block: a batch waits at
// most one second for a device that takes nothing (a pipe nobody reads),
// then its lines are dropped and counted, and later batches of the writer
// thread do not wait until the device takes a whole batch again. So Flush
// and SetTraceSink return within about a second even then (an explicit flush
// always gives the device that second), and lines written during exit wait
// at most once. Lines
// stay whole: the rest of a line the device took in part is written first
// next time; a line whose write failed part-way is counted as dropped and
// ended with a line end before any later line is written, so no line is
// glued to a cut one. Every sink is flushed by an exit handler, and lines
// written after that go to the file at once. No write of any sink raises
// SIGPIPE or SIGXFSZ, on any thread, whatever the host's signal setup: a
// pipe whose reader has gone, or a file past the size limit, makes writes
// fail (and lines be dropped), never the process end.
class PLATFORM_EXPORT FileTraceSink : public TraceSink {
public:
    // Opens the file for appending and starts the writer thread. The file is
    // opened without following a symbolic link in its last component,
    // created with mode 0600 when it does not exist, and refused when it
    // (unless it is a device, such as /dev/null) belongs to another user
    // than the process's effective user; a FIFO
    // without a reader is refused at once rather than waited for. Null when
    // the file cannot be opened or is refused, or the thread cannot be
    // started; then *pError (if given) says why, as a phrase that follows
    // the path ("is a symbolic link; refused").
    static std::shared_ptr<FileTraceSink> Open(const std::string& path, std::string* pError = nullptr);

    FileTraceSink(const FileTraceSink&) = delete;
    FileTraceSink& operator=(const FileTraceSink&) = delete;
    // Writes what is buffered, stops the writer and closes the file.
    ~FileTraceSink() override;

    // Any thread. Takes m_mutex; once the exit handler has run, also writes
    // the line out at once (as Flush does).
    void Write(TraceKind kind, const char* text, std::size_t length) noexcept override;
    // Writes everything buffered before returning. Any thread. Takes
    // m_ioMutex, then m_mutex.
    void Flush() noexcept override;

    // Lines lost so far: refused while the buffer was full, or part of a
    // batch whose write failed. Lines are counted as line ends, so a trace
    // record whose text holds line ends counts as that many lines more.
    std::uint64_t DroppedLines() const noexcept;
    // Batches whose write failed.
    std::uint64_t FailedWrites() const noexcept;
    const std::string& Path() const noexcept { return m_path; }

private:
    FileTraceSink(int fd, std::string path);
    void RunWriter() noexcept;
    // Writes what is buffered; after a stall it waits for the device only
    // when fullWait is true.
    void WriteBatch(bool fullWait) noexcept;

    const int m_fd;
    const std::string m_path;
    // Held while a batch is taken and written, so batches reach the file in
    // the order their lines were buffered.
    std::mutex m_ioMutex;
    std::string m_batch;    // guarded by m_ioMutex
    std::string m_pending;  // guarded by m_ioMutex; rest of a line the device took in part
    bool m_lineEndDue = false; // guarded by m_ioMutex; the device holds a cut line that lost its rest
    bool m_stalled = false; // guarded by m_ioMutex; the last batch found the device stuck
    std::mutex m_mutex;
    std::condition_variable m_wake;       // waited on by the writer, with m_mutex
    std::string m_buffer;                 // guarded by m_mutex
    bool m_stop = false;                  // guarded by m_mutex
    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<std::uint64_t> m_failedWrites{0};
    std::thread m_writer;
};

// FileTraceSink::Open as a plain sink.
PLATFORM_EXPORT std::shared_ptr<TraceSink> MakeFileTraceSink(const std::string& path,
                                                             std::string* pError = nullptr);

// Installs the sink for all later trace lines; null restores stderr.
PLATFORM_EXPORT void SetTraceSink(std::shared_ptr<TraceSink> sink);

// Switches TraceInfo lines on or off (on by default).
PLATFORM_EXPORT void SetTraceInfoEnabled(bool enabled);
PLATFORM_EXPORT bool IsTraceInfoEnabled();

// Flushes the installed sink.
PLATFORM_EXPORT void FlushTrace();

}  // namespace FrameUtil
