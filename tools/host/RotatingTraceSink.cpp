/*
 * Passes trace lines to a file sink and starts a new file once the current one reaches a maximum
 * size. Write adds up an estimate of the bytes under m_mutex, and only when that reaches the
 * maximum does RotateIfDue flush, read the real size and either correct the estimate or shift the
 * numbered files and swap in a fresh sink. The replaced sink travels back to Write, which lets go
 * of it after unlocking. ParseTraceSize stands apart and turns a size given as text into bytes.
 */
#include "tools/host/RotatingTraceSink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "tools/common/Args.h"

namespace host {

namespace {

// More than the file sink's decoration of a line (UTC time, kind, thread id
// and the line end), so the count reaches the maximum no later than the file.
constexpr std::uint64_t kDecorationAllowance = 64;

// The file's size, or false when it cannot be read (removed meanwhile).
bool FileSize(const std::string& path, std::uint64_t& size) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

std::string Numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }

}  // namespace

std::shared_ptr<RotatingTraceSink> RotatingTraceSink::Open(const std::string& path, std::uint64_t maxBytes, int keep,
                                                           std::string* pError) {
    std::shared_ptr<FrameUtil::FileTraceSink> file = FrameUtil::FileTraceSink::Open(path, pError);
    if (!file) return nullptr;
    std::uint64_t size = 0;
    if (!FileSize(path, size)) size = 0;
    // The constructor is private, so std::make_shared could not reach it. A negative keep is
    // treated as 0.
    return std::shared_ptr<RotatingTraceSink>(
        new RotatingTraceSink(std::move(file), path, maxBytes, keep < 0 ? 0 : keep, size));
}

RotatingTraceSink::RotatingTraceSink(std::shared_ptr<FrameUtil::FileTraceSink> file, std::string path,
                                     std::uint64_t maxBytes, int keep, std::uint64_t startBytes)
    : m_path(std::move(path)), m_maxBytes(maxBytes), m_keep(keep), m_file(std::move(file)), m_bytes(startBytes) {}

void RotatingTraceSink::Write(FrameUtil::TraceKind kind, const char* text, std::size_t length) noexcept {
    std::shared_ptr<FrameUtil::FileTraceSink> replaced;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_file->Write(kind, text, length);
        m_bytes += length + kDecorationAllowance;
        if (m_bytes >= m_maxBytes) replaced = RotateIfDue();
    }
    // The old sink is flushed already; its writer thread is joined here,
    // outside the lock.
    replaced.reset();
}

void RotatingTraceSink::Flush() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file->Flush();
}

std::uint64_t RotatingTraceSink::Rotations() const noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rotations;
}

std::uint64_t RotatingTraceSink::FailedRotations() const noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failedRotations;
}

// Null means either that the file is still below the maximum or that the rotation failed; in both
// cases m_file stays in use.
std::shared_ptr<FrameUtil::FileTraceSink> RotatingTraceSink::RotateIfDue() noexcept {
    // Every line taken so far goes into the file under its present name.
    m_file->Flush();
    std::uint64_t size = 0;
    // When the size cannot be read, for instance because the file was removed, the rotation goes
    // ahead, so that a new file appears under the path.
    if (FileSize(m_path, size) && size < m_maxBytes) {
        // The estimate runs high, so counting resumes from the real size: with a maximum of 1024,
        // ten lines of 40 characters count as 1040, and if the file holds 700 bytes the count goes
        // on from 700.
        m_bytes = size;
        return nullptr;
    }
    // The next attempt, should this one fail, waits for another maximum.
    m_bytes = 0;

    // A missing file is no failure, since the numbered files need not all exist yet. errno is read
    // right after the call that set it.
    auto failed = [](int result) { return result != 0 && errno != ENOENT; };
    if (m_keep == 0) {
        if (failed(::unlink(m_path.c_str()))) {
            NoteFailure("cannot remove " + m_path + ": " + std::strerror(errno));
            return nullptr;
        }
    } else {
        if (failed(::unlink(Numbered(m_path, m_keep).c_str()))) {
            NoteFailure("cannot remove " + Numbered(m_path, m_keep) + ": " + std::strerror(errno));
            return nullptr;
        }
        // Works from the highest number down, because rename replaces an existing target. With
        // keep 3, after FILE.3 is removed, FILE.2 becomes FILE.3 and FILE.1 becomes FILE.2, which
        // frees FILE.1 for the current file; with keep 1 the loop does nothing.
        for (int n = m_keep - 1; n >= 1; --n) {
            if (failed(::rename(Numbered(m_path, n).c_str(), Numbered(m_path, n + 1).c_str()))) {
                NoteFailure("cannot rename " + Numbered(m_path, n) + ": " + std::strerror(errno));
                return nullptr;
            }
        }
        if (failed(::rename(m_path.c_str(), Numbered(m_path, 1).c_str()))) {
            NoteFailure("cannot rename " + m_path + ": " + std::strerror(errno));
            return nullptr;
        }
    }
    std::string error;
    std::shared_ptr<FrameUtil::FileTraceSink> fresh = FrameUtil::FileTraceSink::Open(m_path, &error);
    if (!fresh) {
        NoteFailure("cannot open a new " + m_path + ": it " + error + "; the trace goes on in the file renamed");
        return nullptr;
    }
    if (!FileSize(m_path, m_bytes)) m_bytes = 0;
    ++m_rotations;
    // After the swap, fresh holds the old sink. m_file changes only once the new file is open, so
    // it is never null.
    std::swap(fresh, m_file);
    return fresh;
}

// Writes to m_file directly, because Write would lock m_mutex a second time.
void RotatingTraceSink::NoteFailure(const std::string& what) noexcept {
    ++m_failedRotations;
    try {
        const std::string line = "[dbbackup-host] trace rotation failed: " + what;
        m_file->Write(FrameUtil::TraceKind::Trace, line.data(), line.size());
    } catch (...) {
        // No memory for the line: the count above still tells.
    }
}

std::uint64_t ParseTraceSize(const std::string& text, const std::string& what) {
    std::uint64_t unit = 1;
    std::string digits = text;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'K': case 'k': unit = 1024; break;
            case 'M': case 'm': unit = 1024 * 1024; break;
            case 'G': case 'g': unit = 1024 * 1024 * 1024; break;
            default: break;
        }
        if (unit != 1) digits.pop_back();
    }
    constexpr std::uint64_t kLow = 1024;
    constexpr std::uint64_t kHigh = std::uint64_t{1} << 40;  // 1 TiB
    // -1 marks a missing or unparsable number, so a lone "K" ends in the error below.
    std::int64_t count = -1;
    try {
        if (!digits.empty()) count = tools::ParseInt(digits, what, 1, static_cast<std::int64_t>(kHigh));
    } catch (const tools::UsageError&) {
        count = -1;  // said below, in the words of a size
    }
    // Dividing the limit by the unit keeps the multiplication from overflowing: for G the quotient
    // is 1024, so 1024G passes and 1025G is refused before any product is formed.
    if (count < 0 || static_cast<std::uint64_t>(count) > kHigh / unit ||
        static_cast<std::uint64_t>(count) * unit < kLow) {
        throw tools::UsageError(what + " must be a size from 1K to 1024G (bytes, or with K, M or G), not '" + text +
                                "'");
    }
    return static_cast<std::uint64_t>(count) * unit;
}

}  // namespace host
