// Per-thread capture of trace lines: the capturing thread's lines go to its
// capture, every other thread's to the installed sink.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/TraceCapture.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/testing/CaptureTraceSink.h"

namespace {

using ::testing::ElementsAre;
using FrameUtil::CaptureTraceSink;
using FrameUtil::ThreadTraceCapture;
using FrameUtil::TraceKind;

// The sink and the info switch belong to the whole process, so TearDown takes the test's sink out
// and turns info lines on again, which one test leaves off.
class TraceCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<CaptureTraceSink>();
        FrameUtil::SetTraceSink(sink);
        FrameUtil::SetTraceInfoEnabled(true);
    }
    void TearDown() override {
        FrameUtil::SetTraceInfoEnabled(true);
        FrameUtil::SetTraceSink(nullptr);
    }
    std::shared_ptr<CaptureTraceSink> sink;
};

TEST_F(TraceCaptureTest, CapturesThisThreadsLinesInsteadOfTheSink) {
    FrameUtil::Trace("before");
    {
        // Capturing starts with this object and ends with the block, so "before" and "after" reach
        // the sink while the two lines between them do not.
        ThreadTraceCapture capture;
        FrameUtil::Trace("one %d", 1);
        FrameUtil::TraceInfo("two %s", "x");
        const std::vector<CaptureTraceSink::Line> lines = capture.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].kind, TraceKind::Trace);
        EXPECT_EQ(lines[0].text, "one 1");
        EXPECT_EQ(lines[1].kind, TraceKind::Info);
        EXPECT_EQ(lines[1].text, "two x");
    }
    FrameUtil::Trace("after");
    EXPECT_THAT(sink->Texts(), ElementsAre("before", "after"));
}

TEST_F(TraceCaptureTest, LongLinesAreCapturedWhole) {
    // Formatting through a fixed buffer shorter than 5000 characters would cut the line and fail
    // the comparison with the whole text.
    const std::string text(5000, 'z');
    ThreadTraceCapture capture;
    FrameUtil::Trace("%s", text.c_str());
    EXPECT_THAT(capture.Texts(), ElementsAre(text));
}

TEST_F(TraceCaptureTest, InfoLinesSwitchedOffAreNotCaptured) {
    // The switch applies to captures as well as to the sink, and only to TraceInfo; lines from
    // Trace still come through.
    FrameUtil::SetTraceInfoEnabled(false);
    ThreadTraceCapture capture;
    FrameUtil::TraceInfo("hidden");
    FrameUtil::Trace("shown");
    EXPECT_THAT(capture.Texts(), ElementsAre("shown"));
}

TEST_F(TraceCaptureTest, InnermostCaptureTakesTheLines) {
    ThreadTraceCapture outer;
    FrameUtil::Trace("a");
    {
        // While this one lives, "b" goes neither to the outer capture nor to the sink. Its end
        // makes the outer one current again, which then receives "c".
        ThreadTraceCapture inner;
        FrameUtil::Trace("b");
        EXPECT_THAT(inner.Texts(), ElementsAre("b"));
    }
    FrameUtil::Trace("c");
    EXPECT_THAT(outer.Texts(), ElementsAre("a", "c"));
    EXPECT_TRUE(sink->Texts().empty());
}

// Many threads trace while one captures: the capture gets exactly that
// thread's lines and the sink exactly the others', none lost.
TEST_F(TraceCaptureTest, OtherThreadsAreNotCaptured) {
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    // Holds the workers back until the capture exists, so that their lines compete with the
    // capturing thread's instead of being finished before it starts.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&go, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) FrameUtil::Trace("other %d %d", t, i);
        });
    }
    std::vector<std::string> captured;
    {
        ThreadTraceCapture capture;
        go.store(true);
        for (int i = 0; i < kLines; ++i) FrameUtil::Trace("mine %d", i);
        // Copied out here because the capture ends with the block.
        captured = capture.Texts();
    }
    // The sink is complete only after the workers have ended; counting its lines earlier could
    // miss some.
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(captured.size(), static_cast<std::size_t>(kLines));
    // One thread's lines must keep their order, so they are compared by index. The order between
    // the workers is not fixed, so for the 4 * 2000 = 8000 sink lines only the number and the
    // prefix are checked.
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(captured[static_cast<std::size_t>(i)], "mine " + std::to_string(i));
    const std::vector<std::string> others = sink->Texts();
    EXPECT_EQ(others.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const std::string& line : others) EXPECT_EQ(line.rfind("other ", 0), 0u) << line;
}

}  // namespace
