// Faults of the trace file while application functions trace through their
// guards: a full device (every write fails) and a device that stops taking
// data (the sink's writer blocks). Callers must neither crash nor stall, and
// every line must be accounted for: written whole or counted as dropped.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbbackupframe/DBBackupGuard.h"
#include "support/Eventually.h"
#include "support/GuardFixture.h"
#include "support/ScratchDir.h"

using DBBACKUP_FRAME::DBBackupGuard;
using FrameUtil::FileTraceSink;
using testsupport::ScratchDir;
using ::testing::IsEmpty;

namespace {

constexpr int kThreads = 8;
// Each round writes four lines: Enter, IsBlocked, the resume line of
// Suspent (which returns at once: nothing blocks) and Leave.
constexpr int kLinesPerRound = 4;

// True if the line ends in ": <name>_<thread id>", as the guard's lines do.
bool EndsWithHandle(const std::string& line, const std::string& name) {
    const std::string marker = ": " + name + "_";
    const std::size_t at = line.rfind(marker);
    if (at == std::string::npos) return false;
    const std::string id = line.substr(at + marker.size());
    return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
}

class TraceFaultTest : public dbftest::GuardTest {
protected:
    // Runs kThreads application threads of the given number of rounds each.
    // Returns false if they have not all finished within a generous bound
    // (a stalled caller); they are joined either way, once unstall() has
    // been called.
    bool RunFunctions(int rounds, const std::string& name, const std::function<void()>& unstall) {
        std::atomic<int> finished{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int r = 0; r < rounds; ++r) {
                    DBBackupGuard guard(name);
                    if (guard.IsBlocked()) ADD_FAILURE() << "nothing blocks in this test";
                    guard.Suspend();
                }
                finished.fetch_add(1);
            });
        }
        const bool all = dbftest::Eventually([&] { return finished.load() == kThreads; },
                                             std::chrono::seconds(60));
        unstall();
        for (std::thread& t : threads) t.join();
        return all;
    }
};

TEST_F(TraceFaultTest, FullDeviceLosesLinesButNoCallerFailsOrStalls) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    StartFrame();  // the poller's spawn line goes to the capture sink
    auto sink = FileTraceSink::Open("/dev/full");
    ASSERT_NE(sink, nullptr);
    FrameUtil::SetTraceSink(sink);
    constexpr int kRounds = 2000;

    EXPECT_TRUE(RunFunctions(kRounds, "Importer", [] {})) << "a caller stalled on the full device";
    sink->Flush();

    const std::uint64_t lines = std::uint64_t{kThreads} * kRounds * kLinesPerRound;
    EXPECT_EQ(sink->DroppedLines(), lines) << "every line lost, and counted";
    EXPECT_GE(sink->FailedWrites(), 1u);
    const dbftest::Registries r = dbftest::ReadRegistries(sink);
    EXPECT_THAT(r.running, IsEmpty());
    EXPECT_THAT(r.suspended, IsEmpty());

    // The device has room again: lines reach it from then on.
    FrameUtil::SetTraceSink(trace);
    Frame().Leave(Frame().Enter("AfterTheFault"));
    EXPECT_EQ(trace->Texts(FrameUtil::TraceKind::Info).size(), 2u);
}

TEST_F(TraceFaultTest, StuckDeviceDropsBeyondTheBufferButNoCallerStalls) {
    StartFrame();
    ScratchDir dir;
    const std::string fifo = dir.File("trace.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that reads nothing until the functions are done: once the
    // pipe is full, the sink's writer blocks in its write.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto sink = FileTraceSink::Open(fifo);
    ASSERT_NE(sink, nullptr);
    FrameUtil::SetTraceSink(sink);
    // Long names make long lines, so that the buffer limit is reached soon.
    const std::string name(300, 'n');
    constexpr int kRounds = 4000;

    // The drain reads until told to stop; it starts only once the
    // functions are done (or stalled).
    std::string received;
    std::atomic<bool> stopDraining{false};
    std::thread drain;
    const auto startDraining = [&] {
        drain = std::thread([&] {
            char buffer[65536];
            while (!stopDraining.load()) {
                pollfd readable{reader, POLLIN, 0};
                if (::poll(&readable, 1, 10) <= 0) continue;
                const ssize_t n = ::read(reader, buffer, sizeof buffer);
                if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
            }
            // Told to stop: nothing more is written, take what the pipe
            // still holds.
            ::fcntl(reader, F_SETFL, O_NONBLOCK);
            for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
                received.append(buffer, static_cast<std::size_t>(n));
            }
        });
    };
    EXPECT_TRUE(RunFunctions(kRounds, name, startDraining)) << "a caller stalled behind the stuck writer";
    EXPECT_GT(sink->DroppedLines(), 0u) << "the buffer limit was reached";

    // Everything still buffered goes out. The sink is not closed (sinks live
    // as long as the process), so the drain is stopped once the last write
    // has returned.
    FrameUtil::SetTraceSink(trace);
    sink->Flush();
    const std::uint64_t dropped = sink->DroppedLines();
    const std::uint64_t lines = std::uint64_t{kThreads} * kRounds * kLinesPerRound;
    stopDraining.store(true);
    drain.join();
    ::close(reader);

    // Every line that arrived is whole and one of the guards' lines.
    std::uint64_t arrived = 0;
    std::size_t begin = 0;
    for (std::size_t end; (end = received.find('\n', begin)) != std::string::npos; begin = end + 1) {
        ++arrived;
        const std::string line = received.substr(begin, end - begin);
        const bool withName = EndsWithHandle(line, name);
        EXPECT_TRUE(withName || line.find("[DBBackupGuardFrame::IsBlocked] nTimeFromDbBackup: -1") != std::string::npos)
            << line.substr(0, 200);
    }
    EXPECT_EQ(begin, received.size()) << "the last line is whole";
    EXPECT_EQ(arrived + dropped, lines) << "every line written whole or counted as dropped";
}

}  // namespace
