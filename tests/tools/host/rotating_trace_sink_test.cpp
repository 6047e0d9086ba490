// The host's rotating trace sink: rotation by size while many threads
// write, how many files are kept, no line lost or cut, and a rotation that
// fails keeping every line.
#include "tools/host/RotatingTraceSink.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/CaseName.h"
#include "support/ScratchDir.h"
#include "support/TraceLine.h"
#include "tools/common/Args.h"

namespace {

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 1500;
constexpr std::uint64_t kMaxBytes = 8 * 1024;
// The longest line written, decorated, is well under this.
constexpr std::uint64_t kLongestLine = 200;

// Lines of varying length, numbered per thread.
std::string LineText(int thread, int n) {
    return "line t=" + std::to_string(thread) + " n=" + std::to_string(n) + " pad=" + std::string(n % 37, 'x') +
           " end";
}

void WriteConcurrently(FrameUtil::TraceSink& sink) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sink, t] {
            for (int n = 0; n < kLinesPerThread; ++n) {
                const std::string text = LineText(t, n);
                sink.Write(FrameUtil::TraceKind::Trace, text.data(), text.size());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    sink.Flush();
}

std::uint64_t SizeOf(const std::string& path) { return std::filesystem::file_size(path); }

// The numbers each thread's lines carry in the files, in file order (oldest
// file first); every line must be whole and one of ours (or a note of the
// sink's own, counted apart).
struct Found {
    std::map<int, std::vector<int>> numbers;
    int otherLines = 0;
    int badLines = 0;
};

// True, with the thread and the number, when text is one of our lines,
// whole.
bool OurLine(const std::string& text, int& thread, int& n) {
    return std::sscanf(text.c_str(), "line t=%d n=%d ", &thread, &n) == 2 && text == LineText(thread, n);
}

void ReadLines(const std::string& path, Found& found) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::string kind;
        std::string text;
        int thread = 0;
        int n = 0;
        if (!testsupport::SplitTraceLine(line, kind, text) || kind != "TRACE") {
            ++found.badLines;
        } else if (OurLine(text, thread, n)) {
            found.numbers[thread].push_back(n);
        } else if (text.rfind("[dbbackup-host] trace rotation failed: ", 0) == 0) {
            ++found.otherLines;
        } else {
            ++found.badLines;
        }
    }
}

struct KeepCase {
    std::string name;
    int keep;
    bool everyLineKept;  // the rotations do not reach the oldest file
};

class RotatingTraceSinkKeep : public ::testing::TestWithParam<KeepCase> {};

TEST_P(RotatingTraceSinkKeep, RotatesBySizeKeepsAtMostNAndLosesNoLine) {
    const KeepCase& c = GetParam();
    testsupport::ScratchDir dir;
    const std::string path = dir.File("host.trace");
    std::string error;
    std::shared_ptr<host::RotatingTraceSink> sink = host::RotatingTraceSink::Open(path, kMaxBytes, c.keep, &error);
    ASSERT_TRUE(sink) << error;

    WriteConcurrently(*sink);

    // About 6000 lines of about 80 bytes: dozens of rotations.
    EXPECT_GT(sink->Rotations(), static_cast<std::uint64_t>(c.everyLineKept ? 10 : c.keep + 1));
    EXPECT_EQ(sink->FailedRotations(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path + "." + std::to_string(c.keep + 1)));

    Found found;
    for (int n = c.keep; n >= 1; --n) {
        const std::string rotated = path + "." + std::to_string(n);
        if (!std::filesystem::exists(rotated)) continue;
        // Rotated once it held the maximum, and not later than the line
        // that took it there.
        EXPECT_GE(SizeOf(rotated), kMaxBytes) << rotated;
        EXPECT_LT(SizeOf(rotated), kMaxBytes + kLongestLine) << rotated;
        ReadLines(rotated, found);
    }
    EXPECT_LT(SizeOf(path), kMaxBytes + kLongestLine);
    ReadLines(path, found);

    EXPECT_EQ(found.badLines, 0);
    EXPECT_EQ(found.otherLines, 0);
    ASSERT_FALSE(found.numbers.empty());
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<int>& numbers = found.numbers[t];
        // A thread that finished early may have all its lines in files
        // dropped since. Each thread's lines, oldest file first: one run
        // without a gap up to its last line, from its first when nothing
        // was dropped.
        if (!c.everyLineKept && numbers.empty()) continue;
        ASSERT_FALSE(numbers.empty()) << "thread " << t;
        EXPECT_EQ(numbers.back(), kLinesPerThread - 1) << "thread " << t;
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "thread " << t << " at " << i;
        }
        if (c.everyLineKept) {
            EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kLinesPerThread)) << "thread " << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RotatingTraceSinkKeep,
                         ::testing::Values(KeepCase{"KeepNone", 0, false}, KeepCase{"KeepThree", 3, false},
                                           KeepCase{"KeepAll", 1000, true}),
                         test_support::CaseName<KeepCase>);

TEST(RotatingTraceSink, ExistingFileCountsTowardTheFirstRotation) {
    testsupport::ScratchDir dir;
    const std::string path = dir.File("host.trace");
    {
        std::ofstream old(path);
        old << std::string(kMaxBytes - 10, 'o') << '\n';
    }
    ::chmod(path.c_str(), 0600);
    std::shared_ptr<host::RotatingTraceSink> sink = host::RotatingTraceSink::Open(path, kMaxBytes, 2);
    ASSERT_TRUE(sink);
    const std::string text = LineText(0, 0);
    sink->Write(FrameUtil::TraceKind::Trace, text.data(), text.size());
    sink->Flush();
    EXPECT_EQ(sink->Rotations(), 1u);
    EXPECT_TRUE(std::filesystem::exists(path + ".1"));
}

// A rotation that cannot drop the oldest file (FILE.N is a directory with a
// file in it, refused to root too) keeps every line in the file open and
// says why.
TEST(RotatingTraceSink, FailedRotationKeepsEveryLine) {
    for (int keep : {1, 3}) {
        testsupport::ScratchDir dir;
        const std::string path = dir.File("host.trace");
        const std::string oldest = path + "." + std::to_string(keep);
        std::filesystem::create_directory(oldest);
        std::ofstream(oldest + "/occupied") << "x";
        std::shared_ptr<host::RotatingTraceSink> sink = host::RotatingTraceSink::Open(path, kMaxBytes, keep);
        ASSERT_TRUE(sink);

        WriteConcurrently(*sink);

        EXPECT_EQ(sink->Rotations(), 0u) << keep;
        EXPECT_GT(sink->FailedRotations(), 0u) << keep;
        Found found;
        ReadLines(path, found);
        EXPECT_EQ(found.badLines, 0) << keep;
        EXPECT_EQ(static_cast<std::uint64_t>(found.otherLines), sink->FailedRotations()) << keep;
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(found.numbers[t].size(), static_cast<std::size_t>(kLinesPerThread)) << keep << " " << t;
        }
    }
}

TEST(RotatingTraceSink, OpenRefusesWhatTheFileSinkRefuses) {
    testsupport::ScratchDir dir;
    const std::string path = dir.File("link.trace");
    std::filesystem::create_symlink(dir.File("target"), path);
    std::string error;
    EXPECT_FALSE(host::RotatingTraceSink::Open(path, kMaxBytes, 2, &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
}

struct SizeCase {
    std::string name;
    std::string text;
    std::uint64_t bytes;  // 0: refused
};

class TraceSizeParse : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TraceSizeParse, ParsesOrRefuses) {
    const SizeCase& c = GetParam();
    if (c.bytes == 0) {
        EXPECT_THROW(host::ParseTraceSize(c.text, "--trace-max-size"), tools::UsageError) << c.text;
    } else {
        EXPECT_EQ(host::ParseTraceSize(c.text, "--trace-max-size"), c.bytes) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceSizeParse,
    ::testing::Values(SizeCase{"Bytes", "4096", 4096}, SizeCase{"Kibibytes", "64K", 64 * 1024},
                      SizeCase{"LowerCaseMebibytes", "35m", 35ull << 20}, SizeCase{"Gibibytes", "2G", 2ull << 30},
                      SizeCase{"Smallest", "1024", 1024}, SizeCase{"Largest", "1024G", 1ull << 40},
                      SizeCase{"Empty", "", 0}, SizeCase{"SuffixOnly", "K", 0}, SizeCase{"TooSmall", "1023", 0},
                      SizeCase{"Zero", "0", 0}, SizeCase{"Negative", "-1K", 0}, SizeCase{"BadSuffix", "12X", 0},
                      SizeCase{"TooLarge", "1025G", 0}, SizeCase{"Overflowing", "99999999999999999999", 0}),
    test_support::CaseName<SizeCase>);

}  // namespace
