// Progress as it reaches a pipe (lines, one per interval), a terminal (one
// status line rewritten in place) and nowhere (quiet).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tools/ctl/Progress.h"

namespace {

using ctl::ProgressMode;
using ctl::ProgressRenderer;
using ctl::ProgressState;
using std::chrono::milliseconds;

// Drives FormatProgress, ChooseProgressMode and ProgressRenderer and compares the exact text that
// results. State builds the input, a pipe or a pseudo-terminal carries what the renderer writes,
// and Drain collects it at the other end. Time points are handed to Update, so intervals pass
// without any sleeping.
ProgressState State(std::size_t clean, std::size_t total, long ms, std::vector<std::string> waiting,
                    std::size_t failed = 0) {
    ProgressState state;
    state.clean = clean;
    state.total = total;
    state.failed = failed;
    state.elapsed = milliseconds(ms);
    state.waiting = std::move(waiting);
    return state;
}

// Everything readable from fd within a short while.
std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // Ends after 200 ms without data. Once a pipe's writer is closed and its data is read, poll
    // reports no POLLIN or read returns 0, so the loop ends without waiting out the timeout.
    while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN) != 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(Progress, FormatsCountsTimeAndWaitingHosts) {
    EXPECT_EQ(ctl::FormatProgress(State(2, 5, 3000, {"host3", "host4", "host5"})),
              "2/5 hosts clean, 3.0 s, waiting for host3, host4, host5");
    EXPECT_EQ(ctl::FormatProgress(State(5, 5, 12345, {})), "5/5 hosts clean, 12.3 s");
    // 50 ms shows as 0.1 s, so the time is rounded and not cut off. The failed count appears only
    // when it is not zero.
    EXPECT_EQ(ctl::FormatProgress(State(1, 3, 50, {"c"}, 1)), "1/3 hosts clean, 0.1 s, 1 failed, waiting for c");
    // Ten waiting hosts: the first eight are named and the other two are only counted.
    std::vector<std::string> many;
    for (int i = 1; i <= 10; ++i) many.push_back("h" + std::to_string(i));
    EXPECT_EQ(ctl::FormatProgress(State(0, 10, 0, many)),
              "0/10 hosts clean, 0.0 s, waiting for h1, h2, h3, h4, h5, h6, h7, h8 and 2 more");
}

TEST(Progress, PipeGetsOneLinePerInterval) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(ctl::ChooseProgressMode(fds[1], false), ProgressMode::Lines);
    ProgressRenderer progress(fds[1], ctl::ChooseProgressMode(fds[1], false), std::chrono::seconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    // With a one-second interval the update at 0 ms is written, the one at 400 ms is dropped and
    // the one at 1000 ms is due again. The one at 1500 ms comes only 500 ms after that, so it is
    // held back until Finish writes it; the last state is not lost.
    progress.Update(State(0, 2, 0, {"a", "b"}), t0);
    progress.Update(State(1, 2, 400, {"b"}), t0 + milliseconds(400));
    progress.Update(State(1, 2, 1000, {"b"}), t0 + milliseconds(1000));
    progress.Update(State(1, 2, 1500, {"b"}), t0 + milliseconds(1500));
    progress.Finish();
    ::close(fds[1]);
    EXPECT_EQ(Drain(fds[0]),
              "0/2 hosts clean, 0.0 s, waiting for a, b\n"
              "1/2 hosts clean, 1.0 s, waiting for b\n"
              "1/2 hosts clean, 1.5 s, waiting for b\n");
    ::close(fds[0]);
}

TEST(Progress, QuietWritesNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The quiet flag decides here, although the same kind of descriptor gives Lines without it.
    EXPECT_EQ(ctl::ChooseProgressMode(fds[1], true), ProgressMode::Quiet);
    ProgressRenderer progress(fds[1], ProgressMode::Quiet);
    progress.Update(State(0, 1, 0, {"a"}), std::chrono::steady_clock::now());
    progress.Finish();
    ::close(fds[1]);
    EXPECT_EQ(Drain(fds[0]), "");
    ::close(fds[0]);
}

// Gives each test a fresh pseudo-terminal of 40 columns: the renderer writes to the slave side and
// the test reads the master side.
class TerminalProgress : public ::testing::Test {
protected:
    void SetUp() override {
        winsize size{};
        size.ws_col = 40;
        size.ws_row = 24;
        ASSERT_EQ(::openpty(&m_master, &m_slave, nullptr, nullptr, &size), 0);
    }
    void TearDown() override {
        ::close(m_master);
        ::close(m_slave);
    }
    // GoogleTest calls TearDown even when an assertion in SetUp failed; with -1 the close calls
    // then fail harmlessly instead of closing some other descriptor.
    int m_master = -1;
    int m_slave = -1;
};

TEST_F(TerminalProgress, RewritesOneLineInPlaceAndEndsIt) {
    ASSERT_EQ(ctl::ChooseProgressMode(m_slave, false), ProgressMode::Terminal);
    // The first status text is exactly 40 characters long, so the fixture's 40 columns would cut
    // off its last one. 80 columns keep truncation out of this test.
    winsize wide{};
    wide.ws_col = 80;
    wide.ws_row = 24;
    ASSERT_EQ(::ioctl(m_slave, TIOCSWINSZ, &wide), 0);
    ProgressRenderer progress(m_slave, ProgressMode::Terminal);
    const auto t0 = std::chrono::steady_clock::now();
    progress.Update(State(0, 2, 0, {"a", "b"}), t0);
    progress.Update(State(0, 2, 0, {"a", "b"}), t0 + milliseconds(10));  // same text: not written again
    // A changed text is drawn after only 100 ms; the escape sequence after it erases what a longer
    // previous line would leave behind.
    progress.Update(State(1, 2, 100, {"b"}), t0 + milliseconds(100));
    progress.Finish();
    // The terminal turns the final "\n" into "\r\n".
    EXPECT_EQ(Drain(m_master),
              "\r0/2 hosts clean, 0.0 s, waiting for a, b\x1b[K"
              "\r1/2 hosts clean, 0.1 s, waiting for b\x1b[K"
              "\r\n");
}

// A message in between: the status line is erased first and drawn again
// after it, even with the same text.
TEST_F(TerminalProgress, ClearLineMakesRoomForAMessage) {
    ProgressRenderer progress(m_slave, ProgressMode::Terminal);
    const auto t0 = std::chrono::steady_clock::now();
    progress.Update(State(0, 1, 0, {"a"}), t0);
    // Clearing also forgets the text last drawn. Otherwise the identical state below would be
    // skipped as a repeat and the line would stay missing after the message.
    progress.ClearLine();
    ASSERT_EQ(::write(m_slave, "a failed\n", 9), 9);
    progress.Update(State(0, 1, 0, {"a"}), t0);
    progress.Finish();
    // Finish has already ended the line, so a second erase sequence here would show up in the
    // expected bytes.
    progress.ClearLine();  // nothing shown: nothing written
    EXPECT_EQ(Drain(m_master),
              "\r0/1 hosts clean, 0.0 s, waiting for a\x1b[K"
              "\r\x1b[K"
              "a failed\r\n"
              "\r0/1 hosts clean, 0.0 s, waiting for a\x1b[K"
              "\r\n");
}

TEST_F(TerminalProgress, LineIsCutToTheWidthSoItNeverWraps) {
    ProgressRenderer progress(m_slave, ProgressMode::Terminal);
    // The prefix "0/3 hosts clean, 0.0 s, waiting for " takes 36 characters, which leaves three of
    // the first host's name within 39.
    progress.Update(State(0, 3, 0, {"a-long-host-name", "another-long-host-name", "third"}),
                    std::chrono::steady_clock::now());
    const std::string shown = Drain(m_master);
    // "\r", 39 columns of text, the erase sequence.
    EXPECT_EQ(shown, "\r" + std::string("0/3 hosts clean, 0.0 s, waiting for a-l") + "\x1b[K");
}

}  // namespace
