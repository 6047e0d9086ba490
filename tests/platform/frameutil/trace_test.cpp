#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/testing/CaptureTraceSink.h"
#include "support/Eventually.h"
#include "support/ScratchDir.h"

namespace {

using FrameUtil::CaptureTraceSink;
using FrameUtil::FileTraceSink;
using FrameUtil::TraceKind;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;
using testsupport::ScratchDir;

std::shared_ptr<CaptureTraceSink> InstallCapture() {
    auto capture = std::make_shared<CaptureTraceSink>();
    FrameUtil::SetTraceSink(capture);
    return capture;
}

// One line as the stderr and file sinks write it.
struct Decorated {
    std::time_t seconds = 0;  // the UTC timestamp, whole seconds
    std::string kind;
    unsigned long threadId = 0;
    std::string text;
};

// Reads exactly `digits` decimal digits at pos; advances pos.
bool ReadDigits(const std::string& s, std::size_t& pos, std::size_t digits, int& value) {
    if (pos + digits > s.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += digits;
    return true;
}

bool Expect(const std::string& s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// Parses "YYYY-MM-DDThh:mm:ss.uuuuuuZ KIND <thread id> <text>".
bool ParseDecorated(const std::string& line, Decorated& out) {
    std::size_t pos = 0;
    int year, month, day, hour, minute, second, micros;
    if (!ReadDigits(line, pos, 4, year) || !Expect(line, pos, '-') ||
        !ReadDigits(line, pos, 2, month) || !Expect(line, pos, '-') ||
        !ReadDigits(line, pos, 2, day) || !Expect(line, pos, 'T') ||
        !ReadDigits(line, pos, 2, hour) || !Expect(line, pos, ':') ||
        !ReadDigits(line, pos, 2, minute) || !Expect(line, pos, ':') ||
        !ReadDigits(line, pos, 2, second) || !Expect(line, pos, '.') ||
        !ReadDigits(line, pos, 6, micros) || !Expect(line, pos, 'Z') || !Expect(line, pos, ' ')) {
        return false;
    }
    const std::size_t kindEnd = line.find(' ', pos);
    if (kindEnd == std::string::npos) return false;
    out.kind = line.substr(pos, kindEnd - pos);
    if (out.kind != "TRACE" && out.kind != "INFO") return false;
    pos = kindEnd + 1;
    const std::size_t idEnd = line.find(' ', pos);
    if (idEnd == std::string::npos || idEnd == pos) return false;
    const std::string id = line.substr(pos, idEnd - pos);
    if (id.find_first_not_of("0123456789") != std::string::npos) return false;
    out.threadId = std::stoul(id);
    out.text = line.substr(idEnd + 1);

    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    out.seconds = timegm(&utc);
    return true;
}

std::vector<std::string> SplitLines(const std::string& contents) {
    std::vector<std::string> lines;
    std::istringstream in(contents);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

unsigned long SelfId() {
    return static_cast<unsigned long>(pthread_self());
}

// Whole seconds of the exact real-time clock, the one the sink stamps lines
// with. std::time() may read a coarser clock that lags it by a tick at a
// second boundary.
std::time_t NowSeconds() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// Sends file descriptor 2 to a file for the life of the object.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : m_saved(::dup(STDERR_FILENO)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }

private:
    int m_saved;
};

TEST(Trace, CaptureSinkRecordsKindAndExactText) {
    auto capture = InstallCapture();
    FrameUtil::Trace("plain");
    FrameUtil::TraceInfo("info %d of %s", 2, "three");
    FrameUtil::Trace("%s|%5.2f|%x", "", 3.14159, 255u);

    const auto lines = capture->Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].kind, TraceKind::Trace);
    EXPECT_EQ(lines[0].text, "plain");
    EXPECT_EQ(lines[1].kind, TraceKind::Info);
    EXPECT_EQ(lines[1].text, "info 2 of three");
    EXPECT_EQ(lines[2].kind, TraceKind::Trace);
    EXPECT_EQ(lines[2].text, "| 3.14|ff");
    EXPECT_EQ(capture->Texts(TraceKind::Info), std::vector<std::string>{"info 2 of three"});
    EXPECT_EQ(capture->Texts(TraceKind::Trace), (std::vector<std::string>{"plain", "| 3.14|ff"}));

    capture->Clear();
    EXPECT_TRUE(capture->Lines().empty());
}

TEST(Trace, LinesOfAnyLengthArriveWhole) {
    auto capture = InstallCapture();
    for (const std::size_t length : {0u, 1u, 510u, 511u, 512u, 513u, 4096u, 200000u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        for (std::size_t i = 0; i < length; i += 97) text[i] = static_cast<char>('a' + i % 26);
        capture->Clear();
        FrameUtil::Trace("<%s>", text.c_str());
        FrameUtil::TraceInfo("%s", text.c_str());
        EXPECT_EQ(capture->Texts(), (std::vector<std::string>{"<" + text + ">", text}));
    }
}

TEST(Trace, CallerTextWithDirectivesIsWrittenLiterally) {
    auto capture = InstallCapture();
    const std::string hostile = "100%n done %s %d %%";
    FrameUtil::Trace("[caller] %s", hostile.c_str());
    EXPECT_EQ(capture->Texts(), std::vector<std::string>{"[caller] " + hostile});
}

TEST(Trace, InfoOffDropsOnlyTraceInfoLines) {
    auto capture = InstallCapture();
    EXPECT_TRUE(FrameUtil::IsTraceInfoEnabled());
    FrameUtil::SetTraceInfoEnabled(false);
    EXPECT_FALSE(FrameUtil::IsTraceInfoEnabled());
    FrameUtil::Trace("kept 1");
    FrameUtil::TraceInfo("dropped");
    FrameUtil::Trace("kept 2");
    EXPECT_EQ(capture->Texts(), (std::vector<std::string>{"kept 1", "kept 2"}));

    FrameUtil::SetTraceInfoEnabled(true);
    FrameUtil::TraceInfo("info again");
    EXPECT_EQ(capture->Texts(TraceKind::Info), std::vector<std::string>{"info again"});
}

TEST(Trace, InfoSwitchedOffByEnvironment) {
    setenv("DBBACKUP_TRACE_INFO", "0", 1);
    auto capture = InstallCapture();
    FrameUtil::TraceInfo("dropped");
    FrameUtil::Trace("kept");
    EXPECT_EQ(capture->Texts(), std::vector<std::string>{"kept"});
    EXPECT_FALSE(FrameUtil::IsTraceInfoEnabled());
}

// Counts flushes; tells when it is destroyed.
class FlushCountingSink : public FrameUtil::TraceSink {
public:
    void Write(TraceKind, const char*, std::size_t) noexcept override { ++writes; }
    void Flush() noexcept override { ++flushes; }
    std::atomic<int> writes{0};
    std::atomic<int> flushes{0};
};

TEST(Trace, ReplacedSinkIsFlushedAndKeptAlive) {
    std::weak_ptr<FlushCountingSink> first;
    {
        auto sink = std::make_shared<FlushCountingSink>();
        first = sink;
        FrameUtil::SetTraceSink(sink);
    }
    FrameUtil::Trace("to the first sink");
    auto capture = InstallCapture();
    FrameUtil::Trace("to the capture sink");

    auto old = first.lock();
    ASSERT_NE(old, nullptr) << "a replaced sink must stay alive";
    EXPECT_EQ(old->writes.load(), 1);
    EXPECT_EQ(old->flushes.load(), 1);
    EXPECT_EQ(capture->Texts(), std::vector<std::string>{"to the capture sink"});

    FrameUtil::FlushTrace();
    EXPECT_EQ(old->flushes.load(), 1);
}

TEST(Trace, NullSinkRestoresDecoratedStderr) {
    ScratchDir dir;
    const std::string errFile = dir.File("stderr");
    auto capture = InstallCapture();
    const std::string longText(3000, 'L');
    const std::time_t before = NowSeconds();
    {
        StderrToFile redirect(errFile);
        FrameUtil::SetTraceSink(nullptr);
        FrameUtil::Trace("to stderr %d", 1);
        FrameUtil::TraceInfo("%s", longText.c_str());
    }
    const std::time_t after = NowSeconds();
    EXPECT_TRUE(capture->Lines().empty());

    const auto lines = SplitLines(ReadWholeFile(errFile));
    ASSERT_EQ(lines.size(), 2u);
    Decorated first;
    Decorated second;
    ASSERT_TRUE(ParseDecorated(lines[0], first)) << lines[0];
    ASSERT_TRUE(ParseDecorated(lines[1], second)) << lines[1];
    EXPECT_EQ(first.kind, "TRACE");
    EXPECT_EQ(first.text, "to stderr 1");
    EXPECT_EQ(first.threadId, SelfId());
    EXPECT_GE(first.seconds, before);
    EXPECT_LE(first.seconds, after);
    EXPECT_EQ(second.kind, "INFO");
    EXPECT_EQ(second.text, longText);
}

// The date and time of a line are kept per thread for the second they
// belong to: lines of later seconds, and of other threads, carry their own.
TEST(TraceFileSink, TimestampsFollowTheClockAcrossSecondsAndThreads) {
    ScratchDir dir;
    const std::string path = dir.File("stamps.log");
    auto sink = FileTraceSink::Open(path);
    ASSERT_NE(sink, nullptr);

    struct Stamped {
        std::time_t before, after;
        unsigned long thread;
    };
    std::vector<Stamped> expected;
    const auto line = [&](int i) {
        const std::time_t before = NowSeconds();
        const std::string text = "line " + std::to_string(i);
        sink->Write(TraceKind::Trace, text.data(), text.size());
        expected.push_back({before, NowSeconds(), SelfId()});
    };
    line(0);
    // Past the next second boundary, on this thread and on a new one.
    const std::time_t first = NowSeconds();
    (void)dbftest::Eventually([&] { return NowSeconds() != first; }, std::chrono::seconds(60),
                              std::chrono::milliseconds(10));
    line(1);
    std::thread other([&] { line(2); });
    other.join();
    line(3);
    sink->Flush();

    const auto lines = SplitLines(ReadWholeFile(path));
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Decorated d;
        ASSERT_TRUE(ParseDecorated(lines[i], d)) << lines[i];
        EXPECT_EQ(d.text, "line " + std::to_string(i));
        EXPECT_GE(d.seconds, expected[i].before) << lines[i];
        EXPECT_LE(d.seconds, expected[i].after) << lines[i];
        EXPECT_EQ(d.threadId, expected[i].thread) << lines[i];
    }
    EXPECT_NE(expected[2].thread, expected[0].thread);
}

// Write system calls of this process so far; -1 where /proc/self/io is
// not available.
long long WriteCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "syscw:") return value;
    }
    return -1;
}

// Callers only append to the buffer: the lines go out in batches, not with a
// system call each.
TEST(TraceFileSink, WritesBatchesNotLines) {
    ScratchDir dir;
    auto sink = FileTraceSink::Open(dir.File("batches.log"));
    ASSERT_NE(sink, nullptr);
    FrameUtil::SetTraceSink(sink);
    if (WriteCalls() < 0) GTEST_SKIP() << "no write counts in /proc/self/io";

    constexpr long long kLines = 20000;
    const long long before = WriteCalls();
    for (long long i = 0; i < kLines; ++i) FrameUtil::TraceInfo("[Batch] line %lld of many", i);
    sink->Flush();
    const long long writes = WriteCalls() - before;

    EXPECT_LT(writes, kLines / 100) << writes << " write calls for " << kLines << " lines";
    EXPECT_EQ(SplitLines(ReadWholeFile(dir.File("batches.log"))).size(), static_cast<std::size_t>(kLines));
}

TEST(Trace, TraceFileFromEnvironment) {
    ScratchDir dir;
    const std::string path = dir.File("from-env.log");
    testsupport::WriteWholeFile(path, "earlier line\n", 0600);
    setenv("DBBACKUP_TRACE_FILE", path.c_str(), 1);

    FrameUtil::Trace("configured %s", "from the environment");
    FrameUtil::FlushTrace();

    const auto lines = SplitLines(ReadWholeFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    Decorated line;
    ASSERT_TRUE(ParseDecorated(lines[1], line)) << lines[1];
    EXPECT_EQ(line.text, "configured from the environment");
}

// A symbolic link planted in a directory others may write to, pointing at a
// file the host may write: the host does not follow it, says why and traces
// to stderr; the file it points at stays as it was.
TEST(Trace, PlantedSymlinkAsTraceFileFromEnvironmentFallsBackToStderr) {
    ScratchDir dir;
    const std::string errFile = dir.File("stderr");
    const std::string target = dir.File("private");
    WriteWholeFile(target, "private contents\n", 0600);
    const std::string shared = dir.File("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string planted = shared + "/trace.log";
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
    setenv("DBBACKUP_TRACE_FILE", planted.c_str(), 1);
    {
        StderrToFile redirect(errFile);
        FrameUtil::Trace("still traced");
        FrameUtil::FlushTrace();
    }
    std::vector<std::string> texts;
    for (const auto& raw : SplitLines(ReadWholeFile(errFile))) {
        Decorated line;
        ASSERT_TRUE(ParseDecorated(raw, line)) << raw;
        texts.push_back(line.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"[FrameUtil::Trace] trace file " + planted +
                                                   " is a symbolic link; refused; tracing to stderr.",
                                               "still traced"}));
    EXPECT_EQ(ReadWholeFile(target), "private contents\n");
}

// What a trace file may not be, and the reason Open gives for each.
TEST(TraceFileSink, RefusedOrUnopenablePathsGiveNullAndTheReason) {
    ScratchDir dir;
    const std::string target = dir.File("target");
    WriteWholeFile(target, "", 0600);
    const std::string link = dir.File("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string dangling = dir.File("dangling");
    ASSERT_EQ(::symlink(dir.File("not-yet").c_str(), dangling.c_str()), 0);
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.File("no-such-dir/trace.log"), std::string("cannot be opened: ") + std::strerror(ENOENT)},
        {dir.Path(), std::string("cannot be opened: ") + std::strerror(EISDIR)},
        {link, "is a symbolic link; refused"},
        {dangling, "is a symbolic link; refused"},
        // No reader: refused at once instead of waiting for one.
        {fifo, std::string("cannot be opened: ") + std::strerror(ENXIO)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_EQ(FileTraceSink::Open(c.path, &error), nullptr);
        EXPECT_EQ(error, c.reason);
        EXPECT_EQ(FrameUtil::MakeFileTraceSink(c.path), nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("not-yet"))) << "the dangling link was followed";
}

// A file that another user made (or planted as a hard link) in a shared
// directory is not written to; the process's own file is.
TEST(TraceFileSink, FileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ScratchDir dir;
    const std::string shared = dir.File("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string theirs = shared + "/trace.log";
    WriteWholeFile(theirs, "their line\n", 0666);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_EQ(FileTraceSink::Open(theirs, &error), nullptr);
    EXPECT_EQ(error, "belongs to user 65534, not to this process's user; refused");
    EXPECT_EQ(ReadWholeFile(theirs), "their line\n");

    const std::string mine = shared + "/mine.log";
    WriteWholeFile(mine, "", 0644);
    EXPECT_NE(FileTraceSink::Open(mine, &error), nullptr);
}

TEST(TraceFileSink, NewFileIsOwnerOnly) {
    ScratchDir dir;
    const std::string path = dir.File("new.log");
    const mode_t previous = ::umask(0);
    auto sink = FrameUtil::MakeFileTraceSink(path);
    ::umask(previous);
    ASSERT_NE(sink, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

constexpr int kWorkers = 8;
constexpr int kLinesPerWorker = 500;

std::string WorkerText(int worker, int line) {
    // Some lines are longer than the stack buffer, so both paths interleave.
    const std::string payload(static_cast<std::size_t>((line % 7) * 110),
                              static_cast<char>('a' + worker));
    return "worker " + std::to_string(worker) + " line " + std::to_string(line) + " " + payload;
}

// Traces from kWorkers threads at once; returns each worker's thread id.
std::vector<unsigned long> TraceFromWorkers() {
    std::vector<unsigned long> ids(kWorkers);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([w, &ids, &go] {
            ids[static_cast<std::size_t>(w)] = SelfId();
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLinesPerWorker; ++i) {
                const std::string text = WorkerText(w, i);
                if (i % 2 == 0) {
                    FrameUtil::Trace("%s", text.c_str());
                } else {
                    FrameUtil::TraceInfo("%s", text.c_str());
                }
            }
        });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    return ids;
}

// Every line parses, belongs to the worker whose thread wrote it, has the
// kind it was written with, and appears exactly once.
void ExpectAllWorkerLines(const std::vector<std::string>& lines,
                          const std::vector<unsigned long>& ids) {
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWorkers * kLinesPerWorker));
    std::set<std::pair<int, int>> seen;
    for (const auto& raw : lines) {
        Decorated line;
        ASSERT_TRUE(ParseDecorated(raw, line)) << raw.substr(0, 200);
        int w = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.text.c_str(), "worker %d line %d ", &w, &i), 2)
            << line.text.substr(0, 200);
        ASSERT_GE(w, 0);
        ASSERT_LT(w, kWorkers);
        EXPECT_EQ(line.text, WorkerText(w, i));
        EXPECT_EQ(line.threadId, ids[static_cast<std::size_t>(w)]);
        EXPECT_EQ(line.kind, i % 2 == 0 ? "TRACE" : "INFO");
        EXPECT_TRUE(seen.emplace(w, i).second) << "duplicate " << w << "/" << i;
    }
}

TEST(TraceFileSink, ConcurrentLinesAreWholeAfterFlush) {
    ScratchDir dir;
    const std::string path = dir.File("trace.log");
    auto sink = FileTraceSink::Open(path);
    ASSERT_NE(sink, nullptr);
    FrameUtil::SetTraceSink(sink);

    const auto ids = TraceFromWorkers();
    FrameUtil::FlushTrace();

    ExpectAllWorkerLines(SplitLines(ReadWholeFile(path)), ids);
    EXPECT_EQ(sink->DroppedLines(), 0u);
    EXPECT_EQ(sink->FailedWrites(), 0u);
}

TEST(TraceFileSink, ConcurrentLinesReachFileWithoutFlush) {
    ScratchDir dir;
    const std::string path = dir.File("trace.log");
    auto sink = FileTraceSink::Open(path);
    ASSERT_NE(sink, nullptr);
    FrameUtil::SetTraceSink(sink);

    const auto ids = TraceFromWorkers();

    // The writer thread gets there on its own; the deadline is only a bound
    // for a broken writer, not a measure of its speed.
    const std::size_t expected = kWorkers * kLinesPerWorker;
    std::vector<std::string> lines;
    (void)dbftest::Eventually(
        [&] {
            lines = SplitLines(ReadWholeFile(path));
            return lines.size() >= expected;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    ExpectAllWorkerLines(lines, ids);
}

TEST(TraceFileSink, FullDeviceDropsLinesWithoutThrowing) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    auto sink = FileTraceSink::Open("/dev/full");
    ASSERT_NE(sink, nullptr);
    FrameUtil::SetTraceSink(sink);

    constexpr int kLines = 100;
    for (int i = 0; i < kLines; ++i) FrameUtil::Trace("line %d", i);
    FrameUtil::FlushTrace();

    EXPECT_EQ(sink->DroppedLines(), static_cast<std::uint64_t>(kLines));
    EXPECT_GE(sink->FailedWrites(), 1u);

    FrameUtil::Trace("after the failure");
    sink->Flush();
    EXPECT_EQ(sink->DroppedLines(), static_cast<std::uint64_t>(kLines + 1));
}

TEST(TraceFileSink, StuckWriterDropsLinesBeyondTheBufferLimit) {
    ScratchDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that does not read yet: the writer thread blocks once the pipe
    // is full, and callers must go on regardless.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto sink = FileTraceSink::Open(fifo);
    ASSERT_NE(sink, nullptr);

    const std::string text(1000, 'q');
    constexpr std::uint64_t kLines = 30000;  // about 30 MB, well over what may wait
    for (std::uint64_t i = 0; i < kLines; ++i) {
        sink->Write(TraceKind::Trace, text.data(), text.size());
    }
    EXPECT_GT(sink->DroppedLines(), 0u);

    // Drain the pipe; it ends when the sink closes the file. Everything not
    // counted as dropped must have arrived, whole. The count is read once
    // everything is out: the writer may still drop a batch that waited its
    // full second for the stuck pipe while the lines were being written
    // (a loaded machine takes that long).
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    std::string received;
    std::thread drain([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(reader, buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    sink->Flush();
    const std::uint64_t dropped = sink->DroppedLines();
    sink.reset();
    drain.join();
    ::close(reader);

    const auto lines = SplitLines(received);
    EXPECT_EQ(lines.size(), kLines - dropped);
    for (const auto& raw : lines) {
        Decorated line;
        ASSERT_TRUE(ParseDecorated(raw, line)) << raw.substr(0, 200);
        ASSERT_EQ(line.text, text);
    }
}

constexpr char kAfterExitFlush[] = "traced after the exit flush";

void TraceDuringExit() {
    FrameUtil::Trace("%s", kAfterExitFlush);
}

TEST(TraceFileSink, EveryLineIsInTheFileAfterNormalExit) {
    ScratchDir dir;
    const std::string path = dir.File("exit.log");
    constexpr int kLines = 1000;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Registered before the sink's exit handler, so it runs after it.
        std::atexit(TraceDuringExit);
        auto sink = FrameUtil::MakeFileTraceSink(path);
        if (!sink) ::_exit(3);
        FrameUtil::SetTraceSink(sink);
        for (int i = 0; i < kLines; ++i) FrameUtil::Trace("exit line %d", i);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const auto lines = SplitLines(ReadWholeFile(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines + 1));
    for (int i = 0; i < kLines; ++i) {
        Decorated line;
        ASSERT_TRUE(ParseDecorated(lines[static_cast<std::size_t>(i)], line));
        EXPECT_EQ(line.text, "exit line " + std::to_string(i));
    }
    Decorated last;
    ASSERT_TRUE(ParseDecorated(lines.back(), last));
    EXPECT_EQ(last.text, kAfterExitFlush);
}

// Leaves a file behind when flushed.
class MarkerOnFlushSink : public FrameUtil::TraceSink {
public:
    explicit MarkerOnFlushSink(std::string marker) : m_marker(std::move(marker)) {}
    void Write(TraceKind, const char*, std::size_t) noexcept override {}
    void Flush() noexcept override {
        const int fd = ::open(m_marker.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd >= 0) ::close(fd);
    }

private:
    std::string m_marker;
};

TEST(Trace, InstalledSinkIsFlushedAtNormalExit) {
    ScratchDir dir;
    const std::string marker = dir.File("flushed");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FrameUtil::SetTraceSink(std::make_shared<MarkerOnFlushSink>(marker));
        FrameUtil::Trace("line");
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
}

}  // namespace

namespace {

// Flushes and replaces the installed file sink on a pipe whose reader reads
// nothing: both must return (the writer's wait on the device is bounded),
// with the lines that could not go out counted. Afterwards the reader drains
// the pipe: every line not counted arrives, whole.
TEST(TraceFileSink, FlushOnAPipeNobodyReadsReturnsAndCountsWhatWasDropped) {
    ScratchDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto sink = FileTraceSink::Open(fifo);
    ASSERT_NE(sink, nullptr);
    FrameUtil::SetTraceSink(sink);

    const std::string text(1000, 'f');
    constexpr std::uint64_t kLines = 400;  // several times what the pipe holds
    for (std::uint64_t i = 0; i < kLines; ++i) FrameUtil::Trace("%s", text.c_str());
    auto flushes = std::async(std::launch::async, [] {
        FrameUtil::FlushTrace();
        FrameUtil::SetTraceSink(nullptr);  // flushes the sink it replaces
    });
    const bool returned = flushes.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

    EXPECT_TRUE(returned) << "flushing blocked on the stuck pipe";
    if (!returned) {
        // Unblock the writer so that the test ends.
        ::fcntl(reader, F_SETFL, 0);
        char buffer[65536];
        while (flushes.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            if (::read(reader, buffer, sizeof buffer) <= 0) break;
        }
    }
    flushes.wait();
    EXPECT_GT(sink->DroppedLines(), 0u);

    // The writer finishes a line the pipe took in part once there is room.
    std::mutex receivedMutex;
    std::string received;  // guarded by receivedMutex
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        char buffer[65536];
        while (!stop.load()) {
            pollfd readable{reader, POLLIN, 0};
            if (::poll(&readable, 1, 10) <= 0) continue;
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            std::lock_guard<std::mutex> lock(receivedMutex);
            if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const auto accounted = [&] {
        std::lock_guard<std::mutex> lock(receivedMutex);
        const auto whole = static_cast<std::uint64_t>(std::count(received.begin(), received.end(), '\n'));
        return whole + sink->DroppedLines() == kLines && (received.empty() || received.back() == '\n');
    };
    const bool allAccounted = dbftest::Eventually(accounted);
    stop.store(true);
    drain.join();
    ::close(reader);
    EXPECT_TRUE(allAccounted) << "every line either arrives or is counted as dropped";
    for (const auto& raw : SplitLines(received)) {
        Decorated line;
        ASSERT_TRUE(ParseDecorated(raw, line)) << raw.substr(0, 200);
        ASSERT_EQ(line.text, text);
    }
}

}  // namespace

// ---- writes that fail: signals, cut lines, line counts ---------------------

namespace {

// Runs body in a child process with SIGPIPE and SIGXFSZ at their default
// action (ending the process) and unblocked, as in a host that never
// touched them. Returns the child's wait status.
int InChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
        sigset_t both;
        sigemptyset(&both);
        sigaddset(&both, SIGPIPE);
        sigaddset(&both, SIGXFSZ);
        ::pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return status;
}

std::string Describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

bool SigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

void TraceAtExit() {
    for (int i = 0; i < 10; ++i) FrameUtil::Trace("traced at exit %d", i);
}

struct ReaderGoneCase {
    const char* name;
    // Runs in the child with the FIFO sink installed and the FIFO's reader
    // gone; returns the child's exit code.
    int (*act)(const std::shared_ptr<FileTraceSink>& sink);
};

// Each step traces a line and pushes it out at once, so that the step (not
// the sink's writer thread) meets the broken pipe.
const ReaderGoneCase kReaderGoneCases[] = {
    {"FlushTrace",
     [](const std::shared_ptr<FileTraceSink>&) {
         for (int i = 0; i < 50; ++i) {
             FrameUtil::Trace("line %d", i);
             FrameUtil::FlushTrace();
         }
         return SigpipePending() ? 4 : 0;
     }},
    {"SetTraceSink",
     [](const std::shared_ptr<FileTraceSink>& sink) {
         for (int i = 0; i < 50; ++i) {
             FrameUtil::SetTraceSink(sink);
             FrameUtil::Trace("line %d", i);
             FrameUtil::SetTraceSink(nullptr);  // flushes the sink it replaces
         }
         return SigpipePending() ? 4 : 0;
     }},
    {"exit",
     [](const std::shared_ptr<FileTraceSink>&) -> int {
         FrameUtil::Trace("line before exit");
         std::exit(0);  // the exit flush, then each line of TraceAtExit at once
     }},
    {"FlushTrace with SIGPIPE blocked by the host, then unblocked",
     [](const std::shared_ptr<FileTraceSink>&) {
         sigset_t pipe;
         sigemptyset(&pipe);
         sigaddset(&pipe, SIGPIPE);
         ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
         for (int i = 0; i < 50; ++i) {
             FrameUtil::Trace("line %d", i);
             FrameUtil::FlushTrace();
         }
         if (SigpipePending()) return 4;  // would end the process once unblocked
         ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
         return 0;
     }},
    {"a SIGPIPE the host had pending stays pending",
     [](const std::shared_ptr<FileTraceSink>&) {
         sigset_t pipe;
         sigemptyset(&pipe);
         sigaddset(&pipe, SIGPIPE);
         ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
         ::raise(SIGPIPE);
         for (int i = 0; i < 50; ++i) {
             FrameUtil::Trace("line %d", i);
             FrameUtil::FlushTrace();
         }
         if (!SigpipePending()) return 5;
         const timespec noWait{0, 0};
         return ::sigtimedwait(&pipe, nullptr, &noWait) == SIGPIPE ? 0 : 6;
     }},
};

// A FIFO whose reader has gone: the library's writes fail, and the process
// goes on, whichever thread writes and whatever its signal mask.
TEST(TraceFileSink, PipeReaderGoneEndsNoProcess) {
    ScratchDir dir;
    int n = 0;
    for (const ReaderGoneCase& c : kReaderGoneCases) {
        SCOPED_TRACE(c.name);
        const std::string fifo = dir.File("fifo" + std::to_string(n++));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int status = InChild([&] {
            std::atexit(TraceAtExit);  // runs after the sink's exit flush
            const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            if (reader < 0) return 2;
            auto sink = FileTraceSink::Open(fifo);
            if (!sink) return 3;
            FrameUtil::SetTraceSink(sink);
            ::close(reader);
            return c.act(sink);
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
    }
}

TEST(Trace, StderrPipeReaderGoneEndsNoProcess) {
    const int status = InChild([] {
        int fds[2];
        if (::pipe(fds) != 0) return 2;
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        ::close(fds[0]);
        FrameUtil::SetTraceSink(nullptr);
        for (int i = 0; i < 10; ++i) {
            errno = ENOENT;
            FrameUtil::Trace("to a stderr nobody reads %d", i);
            if (errno != ENOENT) return 5;  // the caller's errno is kept
        }
        return SigpipePending() ? 4 : 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
}

// The texts a test writes, one record each; some hold line ends.
const char* const kRecordsWithLineEnds[] = {"one", "two\nlines", "\n", "three\n\nlines", "x"};
constexpr std::uint64_t kLinesPerRecordSet = 1 + 2 + 2 + 3 + 1;

// Lines are counted as line ends, both those that go out and those lost:
// records with line ends in their text count as that many lines.
TEST(TraceFileSink, RecordsWithLineEndsAreCountedAsTheirLines) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    auto sink = FileTraceSink::Open("/dev/full");
    ASSERT_NE(sink, nullptr);
    for (const char* text : kRecordsWithLineEnds) sink->Write(TraceKind::Trace, text, std::strlen(text));
    sink->Flush();
    EXPECT_EQ(sink->DroppedLines(), kLinesPerRecordSet);
}

std::uint64_t CountLines(const std::string& text) {
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// A pipe that stops taking data part-way through: what arrives plus what is
// counted as dropped is every line, also with records that hold line ends
// (a count of records against line ends once wrapped around 2^64).
TEST(TraceFileSink, StuckPipeAccountsForEveryLineOfRecordsWithLineEnds) {
    ScratchDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto sink = FileTraceSink::Open(fifo);
    ASSERT_NE(sink, nullptr);

    const std::string filler(300, 'f');
    constexpr int kRounds = 2000;  // several times what the pipe holds
    for (int i = 0; i < kRounds; ++i) {
        for (const char* text : kRecordsWithLineEnds) {
            const std::string record = filler + text;
            sink->Write(TraceKind::Trace, record.data(), record.size());
        }
    }
    sink->Flush();  // the pipe fills and stalls
    const std::uint64_t lines = kLinesPerRecordSet * kRounds;
    EXPECT_GT(sink->DroppedLines(), 0u);
    EXPECT_LT(sink->DroppedLines(), lines);

    // Drained, the pipe takes the rest of the line it took in part (the
    // writer thread finishes it).
    std::mutex receivedMutex;
    std::string received;  // guarded by receivedMutex
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        char buffer[65536];
        while (!stop.load()) {
            pollfd readable{reader, POLLIN, 0};
            if (::poll(&readable, 1, 10) <= 0) continue;
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            std::lock_guard<std::mutex> lock(receivedMutex);
            if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const auto accounted = [&] {
        std::lock_guard<std::mutex> lock(receivedMutex);
        return CountLines(received) + sink->DroppedLines() == lines && (received.empty() || received.back() == '\n');
    };
    const bool allAccounted = dbftest::Eventually(accounted);
    stop.store(true);
    drain.join();
    ::close(reader);
    EXPECT_TRUE(allAccounted) << CountLines(received) << " lines arrived, " << sink->DroppedLines()
                              << " counted as dropped, of " << lines;
}

// A file past the process's file size limit takes a line only in part,
// then refuses every write (EFBIG, and SIGXFSZ, which would end the
// process), until the limit is raised. The cut line is counted as dropped
// and ended before the next line, which starts a line of its own.
struct CutCase {
    const char* name;
    bool stderrSink;  // else a file sink
};

TEST(Trace, LineCutShortByAFailedWriteIsEndedBeforeTheNextLine) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the file size limit cannot be raised back";
    const CutCase cases[] = {{"file sink", false}, {"stderr sink", true}};
    ScratchDir dir;
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".log");
        const std::string text(200, 't');
        const int status = InChild([&] {
            std::shared_ptr<FileTraceSink> fileSink;
            if (c.stderrSink) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 2;
                ::close(fd);
                FrameUtil::SetTraceSink(nullptr);
            } else {
                fileSink = FileTraceSink::Open(path);
                if (!fileSink) return 2;
                FrameUtil::SetTraceSink(fileSink);
            }
            FrameUtil::Trace("first %s", text.c_str());
            FrameUtil::FlushTrace();
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0 || info.st_size == 0) return 3;
            // Room for half of the next line.
            rlimit small{static_cast<rlim_t>(info.st_size + info.st_size / 2), RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 4;
            FrameUtil::Trace("cut %s", text.c_str());
            FrameUtil::FlushTrace();
            FrameUtil::Trace("refused %s", text.c_str());
            FrameUtil::FlushTrace();
            rlimit none{RLIM_INFINITY, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return 5;
            FrameUtil::Trace("after %s", text.c_str());
            FrameUtil::FlushTrace();
            if (fileSink && fileSink->DroppedLines() != 2) return 10 + static_cast<int>(fileSink->DroppedLines());
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);

        const std::string contents = ReadWholeFile(path);
        const auto lines = SplitLines(contents);
        ASSERT_EQ(lines.size(), 3u) << contents;
        Decorated first;
        Decorated after;
        ASSERT_TRUE(ParseDecorated(lines[0], first)) << lines[0];
        EXPECT_EQ(first.text, "first " + text);
        Decorated cut;
        EXPECT_FALSE(ParseDecorated(lines[1], cut) && cut.text == "cut " + text) << "the middle line is cut short";
        EXPECT_NE(lines[1].find("TRACE"), std::string::npos) << lines[1];
        ASSERT_TRUE(ParseDecorated(lines[2], after)) << "glued to the cut line: " << lines[2];
        EXPECT_EQ(after.text, "after " + text);
        EXPECT_EQ(contents.back(), '\n');
    }
}

// A pipe that took a line in part and then lost its reader keeps what it
// holds for its next reader, the cut line too: that line is ended before
// the next one, and every line is accounted for.
TEST(TraceFileSink, LineCutInAPipeIsEndedForItsNextReader) {
    ScratchDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto sink = FileTraceSink::Open(fifo);
    ASSERT_NE(sink, nullptr);
    const std::string text(1000, 'p');
    constexpr int kFirst = 200;  // several times what the pipe holds
    for (int i = 0; i < kFirst; ++i) sink->Write(TraceKind::Trace, text.data(), text.size());
    sink->Flush();  // fills the pipe, most likely ending inside a line
    ::close(reader);
    sink->Flush();  // the rest of that line meets the broken pipe

    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string received;
    char buffer[65536];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    constexpr int kNext = 5;
    for (int i = 0; i < kNext; ++i) {
        const std::string line = "next reader " + std::to_string(i);
        sink->Write(TraceKind::Trace, line.data(), line.size());
    }
    sink->Flush();
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    ::close(reader);

    const auto lines = SplitLines(received);
    ASSERT_GE(lines.size(), static_cast<std::size_t>(kNext));
    std::size_t whole = 0;
    std::size_t cut = 0;
    const std::size_t earlier = lines.size() - kNext;
    for (std::size_t i = 0; i < earlier; ++i) {
        Decorated line;
        if (ParseDecorated(lines[i], line) && line.text == text) {
            ++whole;
        } else {
            ++cut;
            EXPECT_LT(lines[i].size(), lines[0].size()) << "a cut line, not two glued ones: " << lines[i].substr(0, 200);
        }
    }
    EXPECT_LE(cut, 1u);
    for (int i = 0; i < kNext; ++i) {
        Decorated line;
        const std::string& raw = lines[earlier + static_cast<std::size_t>(i)];
        ASSERT_TRUE(ParseDecorated(raw, line)) << raw.substr(0, 200);
        EXPECT_EQ(line.text, "next reader " + std::to_string(i)) << raw.substr(0, 200);
    }
    EXPECT_EQ(whole + sink->DroppedLines(), static_cast<std::uint64_t>(kFirst)) << "every line arrives or is counted";
}

}  // namespace
