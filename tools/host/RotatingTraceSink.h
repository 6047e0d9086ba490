#pragma once
// The example host's trace file, rotated by size.
//
// A trace sink of the host's own that writes through a FileTraceSink (the
// stand-in's file sink, which decorates, buffers and writes whole lines) and
// rotates the file once it has grown to the maximum size: FILE becomes
// FILE.1, FILE.1 becomes FILE.2 and so on up to FILE.KEEP; the oldest is
// dropped, and a fresh FILE is opened. With keep 0 the old file is dropped
// at once.
//
// Lines stay whole: the file sink is flushed before the file is renamed, so
// every line it took is in the renamed file, and lines written meanwhile wait
// for the new one. Write is thread-safe; it holds the sink's lock while it
// hands the line on, and a rotation (a flush, the renames and the opening of
// the new file) happens under that lock too, so callers wait for it. A
// rotation that fails (a rename refused, the new file not openable) loses
// neither the process nor a line: the lines go on to the file already open,
// under whatever name it has now, a line in it says why, and the next
// attempt comes after another maximum size's worth of lines.
//
// The size counted is the file's own size, read after a flush, so the
// decoration the file sink adds counts; a file may grow past the maximum by
// the last line written.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/frameutil/TraceSink.h"

namespace host {

class RotatingTraceSink final : public FrameUtil::TraceSink {
public:
    // Opens path (as FileTraceSink::Open does: appended, 0600, no symbolic
    // link); an existing file's size counts toward the first rotation. Null
    // when it cannot be opened, with *pError (if given) saying why, as a
    // phrase that follows the path.
    static std::shared_ptr<RotatingTraceSink> Open(const std::string& path, std::uint64_t maxBytes, int keep,
                                                   std::string* pError = nullptr);

    RotatingTraceSink(const RotatingTraceSink&) = delete;
    RotatingTraceSink& operator=(const RotatingTraceSink&) = delete;

    void Write(FrameUtil::TraceKind kind, const char* text, std::size_t length) noexcept override;
    void Flush() noexcept override;

    // Rotations done, and attempts that failed.
    std::uint64_t Rotations() const noexcept;
    std::uint64_t FailedRotations() const noexcept;

private:
    RotatingTraceSink(std::shared_ptr<FrameUtil::FileTraceSink> file, std::string path, std::uint64_t maxBytes,
                      int keep, std::uint64_t startBytes);
    // With m_mutex held: the file's true size, and the rotation when it is
    // due. Returns the sink replaced, for the caller to destroy after the
    // lock is released.
    std::shared_ptr<FrameUtil::FileTraceSink> RotateIfDue() noexcept;
    // With m_mutex held: a line in the current file about a failed rotation.
    void NoteFailure(const std::string& what) noexcept;

    const std::string m_path;
    const std::uint64_t m_maxBytes;
    const int m_keep;
    mutable std::mutex m_mutex;
    std::shared_ptr<FrameUtil::FileTraceSink> m_file;  // guarded by m_mutex
    // Bytes the file holds or will hold, counted generously (the decoration
    // is not known here) until a flush tells the true size.
    std::uint64_t m_bytes = 0;           // guarded by m_mutex
    std::uint64_t m_rotations = 0;       // guarded by m_mutex
    std::uint64_t m_failedRotations = 0; // guarded by m_mutex
};

// A size for --trace-max-size: a whole number of bytes, or of KiB, MiB or
// GiB with the suffix K, M or G; at least 1 KiB. Throws tools::UsageError
// naming what.
std::uint64_t ParseTraceSize(const std::string& text, const std::string& what);

}  // namespace host
