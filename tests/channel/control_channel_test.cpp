// The control channel: frame header parsing and encoding, the server (socket
// file, peer credentials, malformed frames, timeouts, connection bound,
// commands that block, stopping) and the client (calls, its error reports).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/frameutil/TraceSink.h"
#include "channel/ChannelTrace.h"
#include "channel/ControlAddress.h"
#include "channel/ControlFrame.h"
#include "channel/ControlClient.h"
#include "channel/ControlServer.h"
#include "platform/testing/CaptureTraceSink.h"
#include "support/ChannelTrace.h"
#include "support/Eventually.h"
#include "support/ScratchDir.h"
#include "support/StatusText.h"

namespace {

using namespace std::chrono_literals;
using FrameUtil::CaptureTraceSink;
using ovexctl::FrameHeader;
using ovexctl::ControlClient;
using ovexctl::ControlReply;
using ovexctl::ControlServer;
using testsupport::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

// Bound on waits for something that must happen; only keeps a broken build
// from hanging.
constexpr auto kPatience = 20s;

// Error codes as the task framework's dispatch numbers them.
constexpr std::uint32_t kErrUnknownCmd = 1;
constexpr std::uint32_t kErrDecode = 3;

// Commands of the test dispatch.
constexpr std::uint32_t kEcho = 0x10;       // response = request body
constexpr std::uint32_t kNoResponse = 0x11; // command without response message
constexpr std::uint32_t kFourBytes = 0x12;  // request must be exactly 4 bytes
constexpr std::uint32_t kHuge = 0x13;       // response above the frame limit
constexpr std::uint32_t kBlock = 0x20;      // waits until the test releases it, then echoes

// Uid and gid that the child processes of the credential tests take on; the uid one below, 65533,
// serves there as a third user.
constexpr int kNobody = 65534;

// Copies by length, so zero bytes inside the string are kept.
Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string ToString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The dispatch the server runs in these tests, standing in for the task
// framework. Shared with the server through a shared_ptr, so that a
// dispatch still running after its server stopped finds it alive.
class TestCommands {
public:
    // Answers 0 with the response filled in, or an error code with the reason in error. The server
    // calls it from several connection threads at once; apart from the kBlock branch it works on
    // its arguments alone and needs no lock.
    std::uint32_t Dispatch(std::uint32_t code, const std::uint8_t* body, std::size_t len, Bytes& response,
                           std::string& error) {
        // An empty body gives an empty vector even for a null pointer, because null plus 0 is
        // valid in C++.
        const Bytes request(body, body + len);
        switch (code) {
            case kEcho:
                response = request;
                return 0;
            case kNoResponse:
                return 0;
            case kFourBytes:
                // A body of three bytes gives "4 bytes expected, got 3", the text the
                // malformed-frame test looks for in the trace.
                if (len != 4) {
                    error = "request does not decode: 4 bytes expected, got " + std::to_string(len);
                    return kErrDecode;
                }
                response = request;
                return 0;
            case kHuge:
                // One byte more than a frame body may hold: 65536 + 1 = 65537, the number the
                // server's trace line has to name.
                response.assign(ovexctl::kMaxFrameBody + 1, 0x5A);
                return 0;
            // Counts itself in before it waits, so WaitEntered tells a test that the call is
            // inside dispatch. The wait gives up the mutex, which lets further blocking calls
            // enter and be counted. Once released the predicate stays true, so a call that comes
            // later returns at once.
            case kBlock: {
                std::unique_lock<std::mutex> lock(m_mutex);
                ++m_entered;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_released; });
                // Counted after the wait, so Finished() stays 0 as long as the commands are held.
                ++m_finished;
                m_changed.notify_all();
                response = request;
                return 0;
            }
            default:
                error = "no command registered under code " + std::to_string(code);
                return kErrUnknownCmd;
        }
    }

    // Waits until n blocking commands have entered; false after kPatience.
    bool WaitEntered(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate copes with spurious wakeups and with a count that was reached before the
        // wait began.
        return m_changed.wait_for(lock, kPatience, [&] { return m_entered >= n; });
    }
    // Finished means past the wait, not returned: the command's thread may still be on its way out
    // of Dispatch when this gives true. A test that needs the thread gone has to wait for
    // something more, as the stop test does with use_count.
    bool WaitFinished(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_finished >= n; });
    }
    int Finished() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_finished;
    }
    // Opens the gate for good; nothing closes it again. It may be called more than once, and
    // TearDown does so after tests that released already.
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        // Blocked commands and waiting tests share one condition variable. Waking a single waiter
        // could pick one whose predicate is still false and leave the others asleep.
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;  // with m_mutex
    int m_entered = 0;                  // guarded by m_mutex
    int m_finished = 0;                 // guarded by m_mutex
    bool m_released = false;            // guarded by m_mutex
};

// The lambda holds its own shared_ptr, so the commands live as long as some copy of the dispatch
// function does. The remaining options keep their defaults, and a test changes those it needs on
// the returned object.
ControlServer::Options OptionsFor(const std::shared_ptr<TestCommands>& commands) {
    ControlServer::Options options;
    options.dispatch = [commands](std::uint32_t code, const std::uint8_t* body, std::size_t len, Bytes& response,
                                  std::string& error) { return commands->Dispatch(code, body, len, response, error); };
    return options;
}

// Gives a well-formed frame, 12 header bytes and the body. A failed encoding is recorded with
// EXPECT_TRUE, because ASSERT_TRUE returns without a value and so does not compile in a function
// that has to return one.
Bytes Frame(std::uint32_t code, const Bytes& body) {
    Bytes frame;
    std::string error;
    EXPECT_TRUE(testsupport::Ok(ovexctl::EncodeFrame(code, body.data(), body.size(), frame), error)) << error;
    return frame;
}

// Builds the 12 header bytes without the encoder, which gives the encoder and parser tests an
// independent expectation and allows lengths the encoder refuses. Each word goes out high byte
// first: 0x00010000 is shifted by 24, 16, 8 and 0 and gives 00 01 00 00.
Bytes Header(std::uint32_t magic, std::uint32_t code, std::uint32_t length) {
    Bytes out;
    for (std::uint32_t v : {magic, code, length}) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return out;
}

// n must not exceed bytes.size(), as the iterator range is not checked.
Bytes Prefix(const Bytes& bytes, std::size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// Takes the first part by value and extends that copy, so the caller's bytes stay as they were.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The waits of these tests: up to kPatience, asking every 5 ms.
bool WaitUntil(const std::function<bool()>& condition) { return dbftest::Eventually(condition, kPatience, 5ms); }

// A socket connection driven byte by byte, for frames the client would
// never send.
class RawConnection {
public:
    // A failed connect is not reported as a test failure here; the test asks Connected(), and the
    // start-race test counts such refusals.
    explicit RawConnection(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // string::copy writes no terminator. The zeroed address supplies it, and the limit of one
        // less than the array keeps the last byte zero even for a path that is too long.
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() { Close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return m_connected; }
    int Fd() const { return m_fd; }

    // Loops because send may take only a part of the bytes, and blocks while the socket buffer is
    // full. MSG_NOSIGNAL turns writing to a closed peer into a false result; a SIGPIPE would by
    // default end the test process.
    bool Send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Ends the sending side alone: the server reads an end of stream, while what it still sends
    // can be read here.
    void CloseWrite() { ::shutdown(m_fd, SHUT_WR); }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        // Forgetting the descriptor makes a second Close, such as the one in the destructor, do
        // nothing. Closing the old number again could hit a descriptor opened in the meantime.
        m_fd = -1;
    }

    // Reads exactly n bytes; fewer when the stream ends or kPatience passes.
    Bytes Read(std::size_t n) {
        Bytes out;
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            // Waits in slices of 50 ms, so the deadline in the loop condition is looked at even
            // when nothing arrives.
            if (::poll(&p, 1, 50) <= 0) continue;
            std::uint8_t buffer[4096];
            // Asks for no more than is missing, so bytes of a following frame stay in the socket
            // for the next read.
            const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, n - out.size()), MSG_DONTWAIT);
            // An end of stream or a real error ends the loop with what has arrived so far; EAGAIN
            // and EINTR go back to the poll.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (got > 0) out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }

    // One reply frame, or nothing when the stream ends first.
    std::optional<ControlReply> ReadReply() {
        const Bytes head = Read(ovexctl::kFrameHeaderSize);
        FrameHeader header;
        std::string error;
        // A stream that ended early leaves fewer than 12 bytes, which the parser refuses as
        // truncated, so the head needs no length check of its own.
        if (ovexctl::ParseFrameHeader(head.data(), head.size(), header, error) != 0) return std::nullopt;
        ControlReply reply;
        reply.code = header.code;
        reply.body = Read(header.length);
        // A body cut short is treated like a missing reply, so a test never compares half a body.
        if (reply.body.size() != header.length) return std::nullopt;
        return reply;
    }

    // True when the server closed the connection (end of stream or reset)
    // without sending anything more.
    bool SeesEnd() {
        // A byte that arrives is consumed and gives false, so a true result also says that no
        // further reply was waiting. Running out of patience gives false as well.
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::uint8_t byte;
            const ssize_t got = ::recv(m_fd, &byte, 1, MSG_DONTWAIT);
            if (got == 0) return true;
            // A Unix socket closed with received bytes still unread can give its peer a reset in
            // place of a clean end; both count as closed.
            if (got < 0 && errno == ECONNRESET) return true;
            if (got > 0) return false;
        }
        return false;
    }

    // True when nothing has arrived and the stream is still open.
    bool StillOpenAndQuiet() {
        // A recv that does not wait fails with EAGAIN on an open stream without data and returns 0
        // on an ended one. The answer holds for this moment alone, and a byte that was waiting is
        // consumed by the question.
        std::uint8_t byte;
        const ssize_t got = ::recv(m_fd, &byte, 1, MSG_DONTWAIT);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Gives each test a socket path in a scratch directory, a sink that captures trace lines and a set
// of test commands. The server is not started here, because tests differ in its options and some
// prepare the path first. GoogleTest builds a new fixture for each test, so counters and captured
// lines start empty.
class ControlChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_trace = std::make_shared<CaptureTraceSink>();
        // Set before a test can start a server, so the lines of the start itself are captured too.
        FrameUtil::SetTraceSink(m_trace);
        m_path = m_dir.File("control.sock");
        m_commands = std::make_shared<TestCommands>();
    }
    void TearDown() override {
        // Blocked dispatches must not outlive the test's process checks.
        m_commands->Release();
        // The server goes after the blocked commands are released and while the sink is still set,
        // so a line traced during the stop still reaches m_trace.
        m_server.reset();
        FrameUtil::SetTraceSink(nullptr);
    }

    // A second call destroys the previous server before the new one starts. A failed start is
    // recorded but does not leave the test; m_server is set in either case, so a test can still
    // ask IsRunning.
    ControlServer& StartServer(ControlServer::Options options) {
        m_server = std::make_unique<ControlServer>(std::move(options));
        std::string error;
        EXPECT_TRUE(testsupport::Ok(m_server->Start(m_path), error)) << error;
        return *m_server;
    }
    ControlServer& StartServer() { return StartServer(OptionsFor(m_commands)); }

    // Server trace lines (prefix included) that contain the text; the info
    // lines (serving on ...) are left out.
    std::vector<std::string> ServerLines(const std::string& text) const {
        std::vector<std::string> out;
        for (const std::string& line : m_trace->Texts(FrameUtil::TraceKind::Trace)) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test.
            if (line.rfind("[OvexControlServer] ", 0) == 0 && line.find(text) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
    // The empty text is contained in each line, so this counts all server lines of the Trace kind.
    std::size_t ServerLineCount() const { return ServerLines("").size(); }

    // A well-formed call on a new connection; the body comes back.
    void ExpectServes(const std::string& body = "still serving") {
        // A failed ASSERT leaves this helper but not the test that called it, which goes on with
        // the failure recorded.
        ControlReply reply;
        std::string error;
        ASSERT_TRUE(testsupport::Got(ovexctl::ControlCall(m_path, kEcho, ToBytes(body), kPatience), reply, error)) << error;
        EXPECT_EQ(reply.code, 0u);
        EXPECT_EQ(ToString(reply.body), body);
    }

    ScratchDir m_dir;
    std::string m_path;
    testsupport::ChannelTraceToFrameTrace m_channelTrace;
    std::shared_ptr<CaptureTraceSink> m_trace;
    std::shared_ptr<TestCommands> m_commands;
    // Declared last and so destroyed first, while the directory, the trace and the commands still
    // exist, should TearDown not have reset it.
    std::unique_ptr<ControlServer> m_server;
};

// ---------------------------------------------------------------------------
// Frame header parser and encoder

TEST(ControlFrameTest, EncodesMagicCodeAndLengthBigEndianBeforeTheBody) {
    Bytes frame;
    std::string error;
    const Bytes body = ToBytes("ab");
    ASSERT_TRUE(testsupport::Ok(ovexctl::EncodeFrame(0x01020304u, body.data(), body.size(), frame), error)) << error;
    // Four bytes of magic, the code 0x01020304, the length 2 and then the two body bytes.
    const Bytes expected = {0x44, 0x42, 0x46, 0x4D, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x02, 'a', 'b'};
    EXPECT_EQ(frame, expected);

    std::uint8_t header[ovexctl::kFrameHeaderSize];
    // This length tells the byte orders apart: 0x00010000 has to come out as 00 01 00 00, where
    // low byte first would give 00 00 01 00.
    ovexctl::EncodeFrameHeader(7, 0x00010000u, header);
    EXPECT_EQ(Bytes(header, header + sizeof header), Header(ovexctl::kFrameMagic, 7, 0x10000));
}

TEST(ControlFrameTest, EncodeRefusesABodyAboveTheLimitAndLeavesTheFrameAlone) {
    const Bytes atLimit(ovexctl::kMaxFrameBody, 1);
    const Bytes tooBig(ovexctl::kMaxFrameBody + 1, 1);
    // Marker bytes: a refused encoding must neither clear nor extend what the caller had in the
    // frame.
    Bytes frame = {9, 9};
    std::string error;
    EXPECT_FALSE(testsupport::Ok(ovexctl::EncodeFrame(1, tooBig.data(), tooBig.size(), frame), error));
    EXPECT_EQ(frame, (Bytes{9, 9}));
    EXPECT_NE(error.find("limit"), std::string::npos) << error;

    // The frame still holds the two marker bytes here, so the exact size also shows that they are
    // replaced and not added to.
    ASSERT_TRUE(testsupport::Ok(ovexctl::EncodeFrame(1, atLimit.data(), atLimit.size(), frame), error)) << error;
    EXPECT_EQ(frame.size(), ovexctl::kFrameHeaderSize + ovexctl::kMaxFrameBody);
    // A null body is allowed with length 0. The frame shrinks from 12 + 65536 = 65548 bytes to the
    // 12 of the header, so nothing of the previous call is left.
    EXPECT_TRUE(testsupport::Ok(ovexctl::EncodeFrame(1, nullptr, 0, frame), error)) << error;
    EXPECT_EQ(frame, Header(ovexctl::kFrameMagic, 1, 0));
}

TEST(ControlFrameTest, ParsesHeadersAndNamesWhatIsWrong) {
    const std::uint32_t magic = ovexctl::kFrameMagic;
    const std::uint32_t max = ovexctl::kMaxFrameBody;
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint32_t expected;
        FrameHeader header;   // checked whenever 12 bytes were given
        const char* errorHas; // for a refusal
    };
    // The limit is tested on both sides, with 65536 accepted and 65537 refused. The largest
    // length, 0xFFFFFFFF, would show arithmetic that wraps when the header size is added to it.
    const Case cases[] = {
        {"empty body", Header(magic, 5, 0), 0, {magic, 5, 0}, ""},
        {"body at the limit", Header(magic, 0xFFFFFFFFu, max), 0, {magic, 0xFFFFFFFFu, max}, ""},
        {"trailing bytes are not looked at", Concat(Header(magic, 2, 3), {0xFF, 0xFF}), 0, {magic, 2, 3}, ""},
        {"one byte over the limit", Header(magic, 5, max + 1), ovexctl::kChannelTooLarge, {magic, 5, max + 1},
         "65537"},
        {"largest length", Header(magic, 5, 0xFFFFFFFFu), ovexctl::kChannelTooLarge, {magic, 5, 0xFFFFFFFFu},
         "limit"},
        {"wrong magic", Header(0x4442464Eu, 5, 0), ovexctl::kChannelBadMagic, {0x4442464Eu, 5, 0}, "0x4442464e"},
        {"magic byte-swapped", Header(0x4D464244u, 5, 0), ovexctl::kChannelBadMagic, {0x4D464244u, 5, 0},
         "magic"},
        {"eleven bytes", Prefix(Header(magic, 5, 0), 11),
         ovexctl::kChannelTruncated, {}, "got 11"},
        {"nothing", Bytes{}, ovexctl::kChannelTruncated, {}, "got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameHeader header;
        // Starts with old text, so a successful parse is seen to clear it.
        std::string error = "stale";
        const std::uint32_t result =
            ovexctl::ParseFrameHeader(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), header, error);
        EXPECT_EQ(result, c.expected);
        // With fewer than 12 bytes there are no fields to compare. From 12 on they have to be
        // filled in even when the header is refused, as the cases with a bad magic or length
        // expect the words that were sent.
        if (c.bytes.size() >= ovexctl::kFrameHeaderSize) {
            EXPECT_EQ(header.magic, c.header.magic);
            EXPECT_EQ(header.code, c.header.code);
            EXPECT_EQ(header.length, c.header.length);
        }
        if (c.expected == 0) {
            EXPECT_TRUE(error.empty()) << error;
        } else {
            EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
        }
    }
}

// ---------------------------------------------------------------------------
// Serving commands

TEST_F(ControlChannelTest, AnswersSeveralCallsOnOneConnectionAndOneShotCalls) {
    StartServer();
    ControlClient client;
    std::string error;
    ASSERT_TRUE(testsupport::Ok(client.Connect(m_path, kPatience), error)) << error;

    Bytes largest(ovexctl::kMaxFrameBody);
    // Byte i holds i * 7 modulo 256, so index 37 gives 259 - 256 = 3. Neighbouring bytes differ,
    // and an echo shifted by one byte does not compare equal.
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 7);
    // Covers a short body, an empty one, one at the limit and one with a zero byte. The explicit
    // length 3 is needed for the last: without it the string would end at its leading zero byte
    // and be empty.
    const Bytes bodies[] = {ToBytes("first"), Bytes{}, largest, ToBytes(std::string("\0\x01\xFF", 3))};
    for (const Bytes& body : bodies) {
        ControlReply reply;
        ASSERT_TRUE(testsupport::Got(client.Call(kEcho, body, kPatience), reply, error)) << error;
        EXPECT_EQ(reply.code, 0u);
        EXPECT_EQ(reply.body, body);
    }
    ControlReply reply;
    ASSERT_TRUE(testsupport::Got(client.Call(kNoResponse, ToBytes("x"), kPatience), reply, error)) << error;
    EXPECT_EQ(reply.code, 0u);
    EXPECT_TRUE(reply.body.empty());
    // A command without a response still answers with a frame of code 0 and no body, and the
    // connection stays usable after it.
    EXPECT_TRUE(client.IsConnected());

    ASSERT_TRUE(testsupport::Got(ovexctl::ControlCall(m_path, kEcho, ToBytes("one shot"), kPatience), reply, error)) << error;
    EXPECT_EQ(ToString(reply.body), "one shot");
    // Successful calls, the one-shot call included, leave no line of the Trace kind.
    EXPECT_EQ(ServerLineCount(), 0u);
}

TEST_F(ControlChannelTest, ManyClientsAtOnceEachGetTheirOwnAnswers) {
    StartServer();
    constexpr int kClients = 12;
    constexpr int kCalls = 40;
    // Counted by all client threads and read after they are joined; 12 * 40 = 480 calls have to
    // leave it at 0.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            ControlClient client;
            std::string error;
            if (!testsupport::Ok(client.Connect(m_path, kPatience), error)) {
                ++wrong;
                return;
            }
            for (int i = 0; i < kCalls; ++i) {
                // The body names its client and call, so an answer meant for another connection
                // does not compare equal. The dots vary the length: client 2, call 3 gets 2 * 131
                // + 3 * 17 = 313 of them.
                const std::string body = "client " + std::to_string(t) + " call " + std::to_string(i) +
                                         std::string(static_cast<std::size_t>((t * 131 + i * 17) % 3000), '.');
                ControlReply reply;
                if (!testsupport::Got(client.Call(kEcho, ToBytes(body), kPatience), reply, error) || reply.code != 0 ||
                    ToString(reply.body) != body) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// The socket file

TEST_F(ControlChannelTest, SocketFileIsOwnerOnlyWhateverTheUmaskAndGoesAtStop) {
    // With an empty mask nothing is taken away from the mode of a new file, so 0600 has to come
    // from the server itself. The mask belongs to the whole process and is put back right after
    // the start.
    const mode_t previous = ::umask(0);
    StartServer();
    ::umask(previous);

    struct stat st {};
    // lstat looks at the name itself, so a symbolic link to a socket would not pass.
    ASSERT_EQ(::lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    m_server->Stop();
    EXPECT_FALSE(m_server->IsRunning());
    EXPECT_NE(::lstat(m_path.c_str(), &st), 0);
    // Asks for the reason too, so that an lstat failing for some other cause does not pass as a
    // removed file.
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ControlChannelTest, StartRefusesWhatItCannotOrMustNotUse) {
    testsupport::WriteWholeFile(m_dir.File("plain"), "keep me");
    struct Case {
        const char* name;
        std::string path;
        bool withDispatch;
        const char* errorHas;
    };
    // A name of 120 characters is beyond the 108 bytes a Linux socket address has for its path.
    // The last case uses a usable path, which leaves the missing function as the one reason to
    // refuse.
    const Case cases[] = {
        {"a regular file", m_dir.File("plain"), true, "is not a socket"},
        {"a directory", m_dir.Path(), true, "is not a socket"},
        {"longer than a socket address", m_dir.File(std::string(120, 'p')), true, "socket path must have"},
        {"empty path", "", true, "socket path must have"},
        {"missing directory", m_dir.File("missing/control.sock"), true, "cannot bind"},
        {"no dispatch function", m_path, false, "no dispatch function"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Default options hold an empty dispatch function. Each case gets its own server, so no
        // refusal depends on the one before it.
        ControlServer server(c.withDispatch ? OptionsFor(m_commands) : ControlServer::Options{});
        std::string error;
        EXPECT_FALSE(testsupport::Ok(server.Start(c.path), error));
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
        EXPECT_FALSE(server.IsRunning());
    }
    EXPECT_EQ(testsupport::ReadWholeFile(m_dir.File("plain")), "keep me");
    struct stat st {};
    // m_path is used above by the case without a dispatch function alone, so a file here would
    // come from that refused start.
    EXPECT_NE(::lstat(m_path.c_str(), &st), 0) << "a refused start left a socket file";
}

TEST_F(ControlChannelTest, StaleSocketIsReplaced) {
    {  // a socket file whose server died: bound, never unlinked
        // bind creates the file and closing the descriptor does not remove it, which leaves the
        // same thing behind as a server that died.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        m_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    struct stat before {};
    // Makes sure the leftover file is there, as the start would otherwise have nothing to replace.
    ASSERT_EQ(::lstat(m_path.c_str(), &before), 0);

    StartServer();
    ASSERT_TRUE(m_server->IsRunning());
    ExpectServes();
    EXPECT_EQ(ServerLines("removed stale socket " + m_path).size(), 1u);
}

// What a trace function of the host receives: each line whole, with its kind.
struct ReceivedLines {
    std::mutex mutex;
    std::vector<std::pair<ovexctl::TraceKind, std::string>> lines;
};
// Receive is a plain function without a context argument, so its lines have to be kept in static
// storage. The local static is built on first use, and C++ guards that against two threads
// arriving together.
ReceivedLines& Received() {
    static ReceivedLines received;
    return received;
}
void Receive(ovexctl::TraceKind kind, const char* line) {
    // The lock is needed because the server may trace from any of its threads. The text is copied
    // into a string, so the list does not depend on how long the caller keeps its line.
    std::lock_guard<std::mutex> lock(Received().mutex);
    Received().lines.emplace_back(kind, line);
}

TEST_F(ControlChannelTest, ServerLinesGoToTheHostsTraceFunctionWithTheirKind) {
    {  // a stale socket file, so that Start traces its removal
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        m_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ovexctl::SetTraceFunction(Receive);
    StartServer();
    m_server->Stop();
    // The fixture's function is put back before the checks, so a failure among them cannot leave
    // Receive in place for later tests.
    ovexctl::SetTraceFunction(testsupport::TraceChannelLine);

    std::lock_guard<std::mutex> lock(Received().mutex);
    // The whole list is compared, which fixes the order and the kinds: the removal comes first as
    // an error, the serving line follows as information, and Stop adds nothing.
    const std::vector<std::pair<ovexctl::TraceKind, std::string>> expected = {
        {ovexctl::TraceKind::Error, "[OvexControlServer] removed stale socket " + m_path},
        {ovexctl::TraceKind::Info, "[OvexControlServer] serving on " + m_path},
    };
    EXPECT_EQ(Received().lines, expected);
    EXPECT_EQ(ServerLineCount(), 0u) << "lines went to the stand-ins' trace as well";
}

TEST_F(ControlChannelTest, ServerLinesGoToStderrWithoutATraceFunction) {
    ovexctl::SetTraceFunction(nullptr);
    ::testing::internal::CaptureStderr();
    StartServer();
    m_server->Stop();
    // Takes the output after Stop, so the exact comparison below also says that stopping writes no
    // line.
    const std::string written = ::testing::internal::GetCapturedStderr();
    ovexctl::SetTraceFunction(testsupport::TraceChannelLine);
    EXPECT_EQ(written, "[OvexControlServer] serving on " + m_path + "\n");
}

TEST_F(ControlChannelTest, ActiveSocketIsNotTakenOver) {
    StartServer();
    ControlServer second(OptionsFor(m_commands));
    std::string error;
    // The running server is in the way here, not a leftover file: the second start has to tell the
    // two apart before it removes anything.
    EXPECT_FALSE(testsupport::Ok(second.Start(m_path), error));
    EXPECT_NE(error.find("another server is listening"), std::string::npos) << error;
    // The first server keeps its socket and goes on serving.
    EXPECT_TRUE(m_server->IsRunning());
    ExpectServes();
    // Starting the same object again is refused because of its own state, with another text than
    // the one for a foreign server. The call after it shows that the refusal left the socket
    // alone.
    EXPECT_FALSE(testsupport::Ok(m_server->Start(m_path), error));
    EXPECT_NE(error.find("running already"), std::string::npos) << error;
    ExpectServes();
}

TEST_F(ControlChannelTest, StopsAndStartsAgainOnTheSamePath) {
    StartServer();
    ExpectServes("first run");
    m_server->Stop();
    m_server->Stop();  // a second Stop does nothing
    std::string error;
    // The same object starts again after Stop and has to bind a new socket file, the old one
    // having been removed.
    ASSERT_TRUE(testsupport::Ok(m_server->Start(m_path), error)) << error;
    ExpectServes("second run");
}

// Whoever finds the socket file can connect: the file gets its name only
// once the socket listens. A watcher connects the moment the file appears,
// over many starts.
TEST_F(ControlChannelTest, SocketFileAppearsOnlyOnceItListens) {
    constexpr int kStarts = 200;
    int refused = 0;
    for (int i = 0; i < kStarts; ++i) {
        // Works in both directions: the starter sets it once Start has returned, and the main
        // thread clears it once it has tried to connect. Until then the server stays in scope, so
        // the attempt cannot meet one that is already being destroyed.
        std::atomic<bool> started{false};
        std::thread starter([&] {
            ControlServer server(OptionsFor(m_commands));
            std::string error;
            EXPECT_TRUE(testsupport::Ok(server.Start(m_path), error)) << error;
            started = true;
            // Until the watcher has connected.
            EXPECT_TRUE(dbftest::SpinUntil([&] { return !started.load(); })) << "the watcher never went on";
        });
        struct stat st {};
        // The watch begins while Start may still be running, so the connect below can fall right
        // behind the moment the name appears.
        const bool appeared = dbftest::SpinUntil([&] { return ::lstat(m_path.c_str(), &st) == 0; });
        if (appeared) {
            RawConnection raw(m_path);
            // Connecting to a socket that is bound but not yet listening is refused, which is the
            // gap this test looks for.
            if (!raw.Connected()) ++refused;
        }
        // Has to be seen set before it is cleared. Clearing it earlier would be undone by the
        // starter, which would then wait for a second clearing that does not come.
        EXPECT_TRUE(dbftest::SpinUntil([&] { return started.load(); })) << "the server never started";
        started = false;
        starter.join();
        // Looked at after the join, because leaving the loop with a joinable std::thread would end
        // the process through std::terminate.
        if (!appeared) {
            ADD_FAILURE() << "start " << i << ": the socket file never appeared";
            // One start without a file is enough to fail; going on could cost the full wait on
            // each of the remaining rounds.
            break;
        }
    }
    EXPECT_EQ(refused, 0) << "of " << kStarts << " starts";
}

// ---------------------------------------------------------------------------
// Malformed frames and failed commands

TEST_F(ControlChannelTest, MalformedFramesAreAnsweredWhereAReplyIsPossible) {
    auto options = OptionsFor(m_commands);
    // Keeps the two silent cases short. The expected trace texts name the same 300 ms and have to
    // change with it.
    options.frameTimeout = 300ms;
    StartServer(std::move(options));

    const std::uint32_t magic = ovexctl::kFrameMagic;
    // A marker that must not turn up in a trace line. It is 11 bytes long, hence "11 of 100 bytes"
    // below.
    const Bytes secret = ToBytes("SECRET-BODY");
    struct Case {
        const char* name;
        Bytes bytes;
        bool closeWrite;                       // the client ends its side after the bytes
        std::optional<std::uint32_t> reply;    // none: the server can only close
        bool staysUsable;                      // the connection serves the next frame
        const char* traceHas;
    };
    // Whether the connection stays usable follows from the framing. After a complete, well-formed
    // frame the server knows where the next one begins, so a failed command or an oversized
    // response costs only an error reply. After a bad header, a cut or a timeout the position in
    // the stream is lost and the connection has to end. A client that closed its side in the
    // middle of a frame gets no reply at all.
    const Case cases[] = {
        {"bad magic", Concat(Header(0x12345678u, kEcho, secret.size()), secret), false,
         ovexctl::kChannelBadMagic, false, "instead of the magic"},
        {"length one over the limit", Header(magic, kEcho, ovexctl::kMaxFrameBody + 1), false,
         ovexctl::kChannelTooLarge, false, "body of 65537 bytes"},
        {"largest length", Header(magic, kEcho, 0xFFFFFFFFu), false, ovexctl::kChannelTooLarge, false,
         "body of 4294967295 bytes"},
        {"truncated header, then close", Prefix(Header(magic, kEcho, 4), 5),
         true, std::nullopt, false, "inside a frame header after 5 of 12 bytes"},
        {"truncated body, then close", Concat(Header(magic, kEcho, 100), secret), true, std::nullopt, false,
         "inside a frame body after 11 of 100 bytes"},
        {"header, then silence", Header(magic, kEcho, 8), false, ovexctl::kChannelTimeout, false,
         "frame body incomplete after 300 ms (0 of 8 bytes)"},
        {"part of a header, then silence", Bytes{0x44, 0x42, 0x46}, false, ovexctl::kChannelTimeout, false,
         "frame header incomplete after 300 ms (3 of 12 bytes)"},
        {"unknown command", Frame(0x7777, secret), false, kErrUnknownCmd, true, "failed with code 1"},
        {"body that does not decode", Frame(kFourBytes, ToBytes("abc")), false, kErrDecode, true,
         "4 bytes expected, got 3"},
        {"response above the frame limit", Frame(kHuge, {}), false, ovexctl::kChannelTooLarge, true,
         "response of 65537 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines of earlier cases, so that the count of exactly one below belongs to this
        // case.
        m_trace->Clear();
        RawConnection raw(m_path);
        ASSERT_TRUE(raw.Connected());
        ASSERT_TRUE(raw.Send(c.bytes));
        // The server now reads an end of stream where the rest of the frame should be, and does
        // not have to wait for the frame timeout.
        if (c.closeWrite) raw.CloseWrite();

        if (c.reply) {
            const std::optional<ControlReply> reply = raw.ReadReply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->code, *c.reply);
            EXPECT_FALSE(reply->body.empty()) << "an error reply carries its reason";
        }
        if (c.staysUsable) {
            // A second frame on the same connection shows that the failed one was consumed
            // completely.
            ASSERT_TRUE(raw.Send(Frame(kEcho, ToBytes("next"))));
            const std::optional<ControlReply> next = raw.ReadReply();
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->code, 0u);
            EXPECT_EQ(ToString(next->body), "next");
        } else {
            EXPECT_TRUE(raw.SeesEnd()) << "the server should have closed the connection";
        }
        EXPECT_EQ(ServerLines(c.traceHas).size(), 1u) << "no trace line with: " << c.traceHas;
        // Looks through all captured lines, not just those of the server, for the body marker.
        for (const std::string& line : m_trace->Texts()) {
            EXPECT_EQ(line.find("SECRET-BODY"), std::string::npos) << line;
        }
        // A new connection is served as well, so the fault stayed with the connection that caused
        // it.
        ExpectServes();
    }
}

TEST_F(ControlChannelTest, IdleConnectionIsClosedQuietly) {
    auto options = OptionsFor(m_commands);
    options.idleTimeout = 200ms;
    StartServer(std::move(options));

    RawConnection idle(m_path);
    ASSERT_TRUE(idle.Connected());
    // SeesEnd gives false for any byte received, so this also checks that no timeout reply is sent
    // to an idle client.
    EXPECT_TRUE(idle.SeesEnd());

    // Also after a request was served.
    RawConnection used(m_path);
    // The idle time has to start over after a served frame; a limit that applied to the first
    // frame alone would leave this connection open.
    ASSERT_TRUE(used.Send(Frame(kEcho, ToBytes("one"))));
    ASSERT_TRUE(used.ReadReply().has_value());
    EXPECT_TRUE(used.SeesEnd());

    EXPECT_EQ(ServerLineCount(), 0u);
    ExpectServes();
}

// ---------------------------------------------------------------------------
// Slow clients and slow commands

TEST_F(ControlChannelTest, SilentClientsDoNotHoldUpOthers) {
    StartServer();  // default timeouts: a silent client is held for a long time
    RawConnection silent(m_path);
    RawConnection halfHeader(m_path);
    ASSERT_TRUE(silent.Connected());
    // Two bytes of the magic put this connection inside a frame, while the other one has sent
    // nothing.
    ASSERT_TRUE(halfHeader.Send({0x44, 0x42}));
    // connect succeeds as soon as the kernel has queued the connection, so the test waits until
    // the server has really taken both.
    ASSERT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 2; }));

    for (int i = 0; i < 3; ++i) ExpectServes("answer " + std::to_string(i));

    // Both are left as they were: neither answered nor closed while the other clients were served.
    EXPECT_TRUE(silent.StillOpenAndQuiet());
    EXPECT_TRUE(halfHeader.StillOpenAndQuiet());
}

TEST_F(ControlChannelTest, BlockedCommandsDoNotStopOtherClients) {
    StartServer();
    constexpr int kBlocked = 4;
    std::vector<std::thread> callers;
    // Sized before the threads start, and each thread writes its own element, so no lock is
    // needed. Growing the vector meanwhile would move the elements under them.
    std::vector<std::string> results(kBlocked);
    for (int i = 0; i < kBlocked; ++i) {
        callers.emplace_back([&, i] {
            ControlReply reply;
            std::string error;
            // No limit: a command may take many minutes.
            if (testsupport::Got(ovexctl::ControlCall(m_path, kBlock, ToBytes("blocked " + std::to_string(i)), 0ms), reply, error)) {
                // Code and body in one string, so a served call reads "0:blocked 2" and cannot be
                // confused with an error text.
                results[i] = std::to_string(reply.code) + ":" + ToString(reply.body);
            } else {
                results[i] = "error: " + error;
            }
        });
    }
    // All run at once, each on its own connection thread.
    ASSERT_TRUE(m_commands->WaitEntered(kBlocked));
    ExpectServes("while they wait");
    // Still 0 after another client got its answer, so that answer did not depend on a blocked
    // command ending first.
    EXPECT_EQ(m_commands->Finished(), 0);

    m_commands->Release();
    for (std::thread& t : callers) t.join();
    for (int i = 0; i < kBlocked; ++i) EXPECT_EQ(results[i], "0:blocked " + std::to_string(i));
}

TEST_F(ControlChannelTest, ClientThatStopsReadingIsDroppedAfterTheSendTimeout) {
    auto options = OptionsFor(m_commands);
    options.sendTimeout = 300ms;
    StartServer(std::move(options));

    // Requests keep coming, replies are never read: the socket buffers fill
    // and the server's reply cannot go out.
    RawConnection greedy(m_path);
    ASSERT_TRUE(greedy.Connected());
    // Below the body limit, so the frame is valid, and large enough for a few unread echoes to
    // fill the socket buffers.
    const Bytes request = Frame(kEcho, Bytes(60000, 0x42));
    // Each round offers another request without waiting. A blocking send would hang this thread
    // once the server stops reading, and the condition would not be asked again.
    const bool dropped = WaitUntil([&] {
        (void)::send(greedy.Fd(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // Asks for both effects, the trace line that gives the reason and the connection being
        // gone.
        return !ServerLines("reply not taken within 300 ms").empty() && m_server->ConnectionCount() == 0;
    });
    EXPECT_TRUE(dropped);
    ExpectServes();
}

TEST_F(ControlChannelTest, ClientGoneBeforeItsReplyCostsNoSignal) {
    ::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this process
    StartServer();
    {
        // The scope ends after the command has entered, so the whole request was read before the
        // client goes and the reply is the first thing to fail.
        RawConnection raw(m_path);
        ASSERT_TRUE(raw.Send(Frame(kBlock, ToBytes("nobody reads this"))));
        ASSERT_TRUE(m_commands->WaitEntered(1));
    }
    m_commands->Release();
    // The reply is tried on the connection's thread at some time after the release, so the test
    // waits for that connection to end before it looks at the trace.
    ASSERT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 0; }));
    EXPECT_EQ(ServerLines("sending a reply failed").size(), 1u);
    ExpectServes();
}

// ---------------------------------------------------------------------------
// The connection bound

TEST_F(ControlChannelTest, ConnectionsAboveTheBoundAreTurnedAwayBusy) {
    // Every connection is inside a frame, so none may be closed to make
    // room; the frame timeout is long enough not to end them meanwhile.
    auto options = OptionsFor(m_commands);
    // The held connections stay inside a frame for the whole test, so this must exceed the time
    // the test can take.
    options.frameTimeout = 10min;
    StartServer(std::move(options));
    const Bytes heldFrame = Frame(kEcho, ToBytes("held"));
    std::vector<std::unique_ptr<RawConnection>> held;
    // 32 is the default bound, which this test leaves unchanged; the busy reply and the trace line
    // name the same number.
    for (int i = 0; i < 32; ++i) {
        held.push_back(std::make_unique<RawConnection>(m_path));
        // Two bytes begin a frame without completing its header.
        ASSERT_TRUE(held.back()->Send(Prefix(heldFrame, 2)));
    }
    ASSERT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 32; }));

    RawConnection extra(m_path);
    ASSERT_TRUE(extra.Connected());
    // The extra client has sent nothing, so the busy reply comes unasked right after the
    // connection is accepted.
    const std::optional<ControlReply> reply = extra.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, ovexctl::kChannelBusy);
    EXPECT_NE(reply->Text().find("32 connections"), std::string::npos) << reply->Text();
    EXPECT_TRUE(extra.SeesEnd());
    EXPECT_EQ(ServerLines("refused: 32 connections are open").size(), 1u);

    // The client reports a busy reply as a reply, also when the server had
    // closed the connection before the request went out. The accept thread
    // takes connections in order, so once a later connection has its busy
    // reply, the client's connection is closed.
    ControlClient client;
    std::string error;
    ASSERT_TRUE(testsupport::Ok(client.Connect(m_path, kPatience), error)) << error;
    // Serves as a marker in the accept order: its busy reply shows that the client's earlier
    // connection has been dealt with, without a sleep of guessed length.
    RawConnection later(m_path);
    const std::optional<ControlReply> laterReply = later.ReadReply();
    ASSERT_TRUE(laterReply.has_value());
    EXPECT_EQ(laterReply->code, ovexctl::kChannelBusy);
    ControlReply viaClient;
    // The call succeeds as a call although its request may have found a closed connection; busy is
    // seen in the reply code, not as a client error.
    ASSERT_TRUE(testsupport::Got(client.Call(kEcho, ToBytes("x"), kPatience), viaClient, error)) << error;
    EXPECT_EQ(viaClient.code, ovexctl::kChannelBusy);

    // Held connections are still served, and one freed slot takes a new one.
    ASSERT_TRUE(held[5]->Send(Bytes(heldFrame.begin() + 2, heldFrame.end())));
    // The two bytes from the beginning and the rest sent just now form one frame, so the wait did
    // not cost this connection its place in the stream.
    const std::optional<ControlReply> heldReply = held[5]->ReadReply();
    ASSERT_TRUE(heldReply.has_value());
    EXPECT_EQ(ToString(heldReply->body), "held");
    held[0]->Close();
    // The server notices the close on its own time. Without this wait the next call could still
    // find the channel full and be turned away.
    ASSERT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 31; }));
    ExpectServes();
}

TEST_F(ControlChannelTest, IdleConnectionsCannotLockAControllerOut) {
    StartServer();  // default idle timeout: idle connections stay for a minute
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 32; ++i) {
        // These connections send nothing and so are between frames, which makes them candidates
        // for closing, unlike those of the previous test.
        idle.push_back(std::make_unique<RawConnection>(m_path));
        ASSERT_TRUE(idle.back()->Connected());
        // Connected one after the other, so the first has waited longest.
        ASSERT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == idle.size(); }));
    }
    // The controller keeps its connection, so the channel stays full.
    ControlClient controller;
    std::string error;
    ASSERT_TRUE(testsupport::Ok(controller.Connect(m_path, kPatience), error)) << error;
    ControlReply reply;
    ASSERT_TRUE(testsupport::Got(controller.Call(kEcho, ToBytes("controller"), kPatience), reply, error)) << error;
    EXPECT_EQ(reply.code, 0u);
    EXPECT_TRUE(idle[0]->SeesEnd()) << "the longest idle connection makes room";
    // The trace line names the pid of the peer, which is this process, since both ends live in it.
    // Exactly one such line means that one connection was enough.
    EXPECT_EQ(ServerLines("closed the connection from pid " + std::to_string(::getpid()) +
                          ", which waited longest for its client")
                  .size(),
              1u);
    // The others must not be touched; only the one that had waited longest gives up its slot.
    for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->StillOpenAndQuiet()) << i;

    // Each new controller takes the slot of the next longest idle one.
    ExpectServes("second controller");
    // The first controller was served after idle[1] connected, so idle[1] is now the one that has
    // waited longest.
    EXPECT_TRUE(idle[1]->SeesEnd());
    EXPECT_TRUE(idle[2]->StillOpenAndQuiet());
    // An upper bound and not an exact number, because the one-shot connection may or may not have
    // been taken off the count yet.
    EXPECT_LE(m_server->ConnectionCount(), 32u);
}

TEST_F(ControlChannelTest, ClientsThatKeepTheirConnectionsAliveCannotLockAControllerOut) {
    StartServer();
    // 32 clients each send a frame now and then, always well within the
    // idle timeout, so none is ever closed for being idle.
    std::vector<std::unique_ptr<RawConnection>> chatty;
    for (int i = 0; i < 32; ++i) {
        chatty.push_back(std::make_unique<RawConnection>(m_path));
        ASSERT_TRUE(chatty.back()->Connected());
    }
    // The channel has to be full before the controller comes, or it would get a free slot and
    // nothing would have to make room.
    ASSERT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 32; }));
    std::atomic<bool> done{false};
    // Index of the connection the server closed, or -1 while there is none. It is atomic, as is
    // done, because the lambda runs on another thread.
    std::atomic<int> dropped{-1};
    std::thread keepAlive([&] {
        while (!done) {
            for (std::size_t i = 0; i < chatty.size() && !done; ++i) {
                // Skips the closed connection, on which a further send could not succeed.
                if (static_cast<int>(i) == dropped) continue;
                // A send that fails or a reply that does not come means that the server closed
                // this connection to make room.
                if (!chatty[i]->Send(Frame(kEcho, ToBytes("alive"))) || !chatty[i]->ReadReply()) {
                    dropped = static_cast<int>(i);
                }
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    ExpectServes("controller");
    done = true;
    // Joined before the checks, so no further frames are on their way while lines and connections
    // are counted.
    keepAlive.join();
    EXPECT_EQ(ServerLines("which waited longest for its client").size(), 1u);
    // One chatty connection was dropped and the controller has left again: 32 - 1 + 1 - 1 = 31.
    ASSERT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 31; }));
}

TEST_F(ControlChannelTest, ConnectionInsideACommandIsNeverClosedToMakeRoom) {
    auto options = OptionsFor(m_commands);
    // Two slots are enough: one for the blocked command and one for an idle client, so the choice
    // between them is plain.
    options.maxConnections = 2;
    StartServer(std::move(options));
    // Written by the thread and read after the join, so it needs no lock.
    std::string blockedResult;
    std::thread blocked([&] {
        ControlReply reply;
        std::string error;
        blockedResult = testsupport::Got(ovexctl::ControlCall(m_path, kBlock, ToBytes("kept"), 0ms), reply, error)
                            ? ToString(reply.body)
                            : "error: " + error;
    });
    // The command enters before the idle client connects and is therefore the older connection. A
    // choice by age alone would close it, which the result at the end would show.
    ASSERT_TRUE(m_commands->WaitEntered(1));
    RawConnection idle(m_path);
    // Both slots have to be taken before the controller calls, or nothing would need to make room.
    ASSERT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 2; }));

    ExpectServes("controller");  // takes the idle connection's slot
    EXPECT_TRUE(idle.SeesEnd());
    m_commands->Release();
    blocked.join();
    // The blocked call still gets its own reply after another connection came and went beside it.
    EXPECT_EQ(blockedResult, "kept");
}

// ---------------------------------------------------------------------------
// Stopping

TEST_F(ControlChannelTest, StopReturnsWithIdleClientsConnected) {
    StartServer();
    RawConnection idle(m_path);
    RawConnection midFrame(m_path);
    // Stops inside the header after the four bytes of the magic, so Stop meets one connection
    // between frames and one within a frame.
    ASSERT_TRUE(midFrame.Send({0x44, 0x42, 0x46, 0x4D}));
    ASSERT_TRUE(WaitUntil([&] { return m_server->ConnectionCount() == 2; }));

    m_server->Stop();
    // Asked without waiting: when Stop returns, both connections have to be off the count already.
    EXPECT_EQ(m_server->ConnectionCount(), 0u);
    EXPECT_EQ(m_server->AbandonedConnections(), 0u);
    EXPECT_TRUE(idle.SeesEnd());
    EXPECT_TRUE(midFrame.SeesEnd());
    ControlClient client;
    std::string error;
    EXPECT_FALSE(testsupport::Ok(client.Connect(m_path, kPatience), error));
    // The error is about a missing file and not about a refused connection, so Stop has also
    // removed the socket.
    EXPECT_NE(error.find("no such socket"), std::string::npos) << error;
}

TEST_F(ControlChannelTest, StopLeavesACommandInsideDispatchToFinishOnItsOwn) {
    auto options = OptionsFor(m_commands);
    // Stop has to run into this limit, as the command stays blocked; the short value keeps the
    // test quick.
    options.stopWait = 200ms;
    // Moved and not copied: a copy kept in this scope would hold another reference to the
    // commands, and the use count at the end could not fall to 1.
    StartServer(std::move(options));

    std::string callError;
    // Starts as true, so the later check sees a value that the call itself has set to false. The
    // thread writes both variables and they are read after the join.
    bool callOk = true;
    std::thread caller([&] {
        ControlReply reply;
        callOk = testsupport::Got(ovexctl::ControlCall(m_path, kBlock, ToBytes("long"), 0ms), reply, callError);
    });
    ASSERT_TRUE(m_commands->WaitEntered(1));

    m_server->Stop();
    // One connection was still inside dispatch when the wait ran out. It is counted as abandoned,
    // and Stop returns without it.
    EXPECT_EQ(m_server->AbandonedConnections(), 1u);
    caller.join();  // the client sees its connection end, without a reply
    EXPECT_FALSE(callOk);
    EXPECT_NE(callError.find("closed by the server before the reply"), std::string::npos) << callError;
    EXPECT_EQ(ServerLines("still inside dispatch").size(), 1u);

    // The path is free at once, and the object can go away, while the
    // command still runs.
    std::string error;
    // Gets commands of its own, so it neither shares the blocked gate nor adds a reference to the
    // object whose use count is checked below.
    ControlServer next(OptionsFor(std::make_shared<TestCommands>()));
    ASSERT_TRUE(testsupport::Ok(next.Start(m_path), error)) << error;
    ExpectServes("next server");
    m_server.reset();

    // The command returns into a stopped, destroyed server: its thread drops
    // the reply and lets go of everything it held (the options' dispatch
    // function holds the only other reference to the commands object).
    m_commands->Release();
    ASSERT_TRUE(m_commands->WaitFinished(1));
    // The remaining reference is the fixture's own pointer. WaitFinished can return while the
    // command's thread is still leaving Dispatch, so the count is polled and not read once.
    EXPECT_TRUE(WaitUntil([&] { return m_commands.use_count() == 1; }));
}

// ---------------------------------------------------------------------------
// Peer credentials

// What a child process that called the server saw.
struct ChildOutcome {
    // False also when the child's report could not be parsed or the child did not exit with 0. A
    // test asserts it first, because the other fields mean nothing without it.
    bool ran = false;  // the child reported back
    int pid = 0;
    bool connected = false;
    bool called = false;
    std::uint32_t code = 0;
    std::string text;  // reply text, or the client's error
};

// Forks a child that takes on uid/gid, then connects to the path and calls
// kEcho with "hello"; its outcome comes back through a pipe. The child's
// client trusts a server of hostUid (or root), or by default one of its own
// uid (or root).
ChildOutcome CallAs(int uid, const std::string& path, int hostUid = -1) {
    // Carries the child's report. The parent closes its own write end after the fork, so its read
    // loop ends when the child's copy goes away.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    // A process of its own is needed because setuid called by root gives up root for good. The
    // child leaves through _exit, so it runs no exit handlers or fixture teardown copied from the
    // parent.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        char out[512];
        int n = 0;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups or gid.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            // Keeps the format of a normal report, so the parent sees a child that ran and did not
            // connect, with the reason as its text.
            n = std::snprintf(out, sizeof out, "0 0 0 cannot become uid %d", uid);
        } else {
            ControlClient client;
            // A negative hostUid leaves the client's default rule for whom it trusts in place.
            if (hostUid >= 0) client.RequirePeerUid(static_cast<uid_t>(hostUid));
            std::string error;
            ControlReply reply;
            const bool connected = testsupport::Ok(client.Connect(path, 10s), error);
            const bool called = connected && testsupport::Got(client.Call(kEcho, ToBytes("hello"), 10s), reply, error);
            // Three numbers and then free text up to the end, so the text may contain spaces. The
            // code is 0 when no call succeeded.
            n = std::snprintf(out, sizeof out, "%d %d %u %s", connected ? 1 : 0, called ? 1 : 0,
                              called ? static_cast<unsigned>(reply.code) : 0u,
                              called ? reply.Text().c_str() : error.c_str());
        }
        (void)!::write(fds[1], out, static_cast<std::size_t>(n));
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildOutcome outcome;
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    int connected = 0, called = 0;
    unsigned code = 0;
    int consumed = 0;
    // %n stores how many characters were read and is not counted in the result, so 3 means that
    // all three numbers were found. The space before it skips the separator: for "1 1 0 hello"
    // consumed is 6 and the text is "hello".
    if (std::sscanf(text.c_str(), "%d %d %u %n", &connected, &called, &code, &consumed) >= 3) {
        outcome.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        outcome.connected = connected != 0;
        outcome.called = called != 0;
        outcome.code = code;
        outcome.text = text.substr(static_cast<std::size_t>(consumed));
    }
    // Set even when the report was unusable.
    outcome.pid = static_cast<int>(child);
    return outcome;
}

// The pid of the last refused peer as the trace line names it, or -1.
int RefusedPeerPid(const std::vector<std::string>& lines, int uid) {
    const std::string prefix = "[OvexControlServer] refused peer uid " + std::to_string(uid) + " pid ";
    for (const std::string& line : lines) {
        // The first line that starts with the prefix decides; atoi reads the digits behind it and
        // stops at the next other character.
        if (line.rfind(prefix, 0) == 0) return std::atoi(line.c_str() + prefix.size());
    }
    return -1;
}

TEST_F(ControlChannelTest, OwnerOnlySocketKeepsOtherUsersOutAtConnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Others may now pass through the directory, so the mode of the socket file is what is left to
    // stop them.
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    StartServer();  // socket mode 0600

    const ChildOutcome nobody = CallAs(kNobody, m_path);
    ASSERT_TRUE(nobody.ran);
    EXPECT_FALSE(nobody.connected);
    // The client's own error text, as no reply exists: the connect failed before the server could
    // see the caller.
    EXPECT_NE(nobody.text.find("permission denied"), std::string::npos) << nobody.text;
    EXPECT_EQ(ServerLines("refused peer").size(), 0u) << "the file system stopped it before the server";
}

TEST_F(ControlChannelTest, PeerOfAnotherUserIsRefusedByItsCredentials) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Let everyone reach the socket, so that only the credential check
    // stands between another user and the commands.
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    auto options = OptionsFor(m_commands);
    // Linux asks for write permission on the socket file to connect, which this mode gives to
    // everyone.
    options.socketMode = 0666;
    StartServer(std::move(options));

    const ChildOutcome nobody = CallAs(kNobody, m_path);
    ASSERT_TRUE(nobody.ran);
    // Connecting succeeds and so does the call: the refusal arrives as a reply with its own code,
    // not as a broken connection.
    ASSERT_TRUE(nobody.connected) << nobody.text;
    ASSERT_TRUE(nobody.called) << nobody.text;
    EXPECT_EQ(nobody.code, ovexctl::kChannelRefusedPeer);
    EXPECT_EQ(nobody.text, "peer uid 65534 is not allowed");
    const std::vector<std::string> lines = m_trace->Texts();
    // The pid in the trace line has to be that of the forked child, which ties the logged
    // credentials to the process that really connected.
    EXPECT_EQ(RefusedPeerPid(lines, kNobody), nobody.pid) << "no refusal trace line for the child";

    // Root, the host's own user here, is served.
    ExpectServes();
}

TEST_F(ControlChannelTest, HostUserAndRootAreAllowedOthersNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The host runs as nobody in a child process, with a socket everyone
    // can reach; callers of several users try it.
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    // The host gives up root before it starts and has to create its socket file itself, so it
    // needs a directory that belongs to its own user.
    const std::string hostDir = m_dir.File("host");
    ASSERT_EQ(::mkdir(hostDir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(hostDir.c_str(), kNobody, kNobody), 0);
    const std::string path = hostDir + "/control.sock";

    // The host writes a byte to ready once it serves; the parent closes its end of done to tell
    // the host to stop.
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t host = ::fork();  // this process has no other threads yet
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        // Stays 1 unless the server has started and stopped, so a failure on the way shows in the
        // exit status that the parent checks.
        int code = 1;
        if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
            auto commands = std::make_shared<TestCommands>();
            auto options = OptionsFor(commands);
            options.socketMode = 0666;
            ControlServer server(std::move(options));
            std::string error;
            if (testsupport::Ok(server.Start(path), error)) {
                (void)!::write(ready[1], "r", 1);
                // No byte is sent through done: the read returns 0 once the write end is closed
                // everywhere. That also happens when the test process ends early, so the host does
                // not wait on.
                char byte;
                (void)!::read(done[0], &byte, 1);
                server.Stop();
                code = 0;
            }
        }
        ::_exit(code);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    // If the host fails before it serves, its exit closes the last write end and the read gives 0.
    // For that the parent had to close its own copy first, or it would wait here for good.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the host did not start";

    struct Case {
        const char* name;
        int uid;
        std::uint32_t expected;
    };
    // Uid 0 differs from the host's uid here, so its case shows that root is let in by a rule of
    // its own and not as the host's user.
    const Case cases[] = {
        {"the host's own user", kNobody, 0},
        {"root", 0, 0},
        {"another user", kNobody - 1, ovexctl::kChannelRefusedPeer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every caller trusts the host, so that what is tested is whom the
        // host lets in.
        const ChildOutcome outcome = CallAs(c.uid, path, kNobody);
        ASSERT_TRUE(outcome.ran);
        // Holds for the refused user as well, because a refusal is a reply; the code tells the
        // cases apart.
        ASSERT_TRUE(outcome.called) << outcome.text;
        EXPECT_EQ(outcome.code, c.expected);
        EXPECT_EQ(outcome.text, c.expected == 0 ? "hello" : "peer uid 65533 is not allowed");
    }

    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
}

// ---------------------------------------------------------------------------
// Client errors

TEST_F(ControlChannelTest, ClientReportsWhyItCannotConnect) {
    // A socket file nobody listens on.
    const std::string stale = m_dir.File("stale.sock");
    {
        // Bound, not listening and then closed: the file exists, but a connect to it is refused.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        stale.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    struct Case {
        const char* name;
        std::string path;
        std::string errorHas;
        dbbackup::StatusCode code;
    };
    // The words, the path and the system's text; the code says what a
    // caller may do about it.
    const Case cases[] = {
        {"no such socket", m_dir.File("absent.sock"),
         "no such socket: " + m_dir.File("absent.sock") + " (No such file or directory)", dbbackup::StatusCode::kNotFound},
        {"nobody listens", stale, "connection refused: nobody listens on " + stale + " (Connection refused)",
         dbbackup::StatusCode::kUnavailable},
        {"path too long", m_dir.File(std::string(120, 'q')), "bad socket path", dbbackup::StatusCode::kInvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlClient client;
        std::string error;
        // Kept as a status first, since both its code and its text are checked.
        const dbbackup::Status connected = client.Connect(c.path, 1s);
        EXPECT_FALSE(testsupport::Ok(connected, error));
        EXPECT_EQ(connected.code(), c.code) << error;
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
        EXPECT_FALSE(client.IsConnected());
        ControlReply reply;
        // After a failed connect the call must say that there is no connection, and not repeat the
        // reason of the connect.
        const dbbackup::Result<ControlReply> called = client.Call(kEcho, ToBytes("x"), 1s);
        EXPECT_FALSE(testsupport::Got(called, reply, error));
        EXPECT_EQ(error, "not connected");
        EXPECT_EQ(called.status().code(), dbbackup::StatusCode::kUnavailable);
    }
}

TEST_F(ControlChannelTest, StartAndCallFailuresCarryTheirCode) {
    StartServer();
    // The path is served: a second server cannot take it.
    ControlServer second(OptionsFor(m_commands));
    EXPECT_EQ(second.Start(m_path).code(), dbbackup::StatusCode::kAlreadyExists);
    // Neither can one take a path that is a plain file, or start without a
    // dispatch function.
    const std::string plain = m_dir.File("plain");
    testsupport::WriteWholeFile(plain, "keep me");
    // The same object tries again after its refused start, so a refusal must not leave it in a
    // state that blocks the next attempt.
    EXPECT_EQ(second.Start(plain).code(), dbbackup::StatusCode::kAlreadyExists);
    ControlServer noDispatch;
    EXPECT_EQ(noDispatch.Start(m_dir.File("other.sock")).code(), dbbackup::StatusCode::kInvalidArgument);
    EXPECT_EQ(m_server->Start(m_path).code(), dbbackup::StatusCode::kInvalidArgument) << "running already";

    ControlClient client;
    ASSERT_TRUE(client.Connect(m_path, kPatience).ok());
    const Bytes tooBig(ovexctl::kMaxFrameBody + 1, 0x41);
    // Comes before the call that times out, because a refused body leaves the connection open and
    // the timeout does not.
    EXPECT_EQ(client.Call(kEcho, tooBig, kPatience).status().code(), dbbackup::StatusCode::kInvalidArgument);
    EXPECT_EQ(client.Call(kBlock, ToBytes("slow"), 200ms).status().code(), dbbackup::StatusCode::kTimedOut);
    // The client has given up, but its command is still inside dispatch and has to be let go.
    m_commands->Release();
    EXPECT_EQ(ovexctl::ParseControlAddress("tcp://host:1").status().code(), dbbackup::StatusCode::kInvalidArgument);
}

TEST_F(ControlChannelTest, ClientCallTimesOutAndDropsTheConnection) {
    StartServer();
    ControlClient client;
    std::string error;
    ASSERT_TRUE(testsupport::Ok(client.Connect(m_path, kPatience), error)) << error;

    ControlReply reply;
    const Bytes tooBig(ovexctl::kMaxFrameBody + 1);
    // The size is checked before anything is sent, so the server does not see a part of this
    // request.
    EXPECT_FALSE(testsupport::Got(client.Call(kEcho, tooBig, kPatience), reply, error));
    EXPECT_NE(error.find("exceeds the frame limit"), std::string::npos) << error;
    EXPECT_TRUE(client.IsConnected()) << "nothing was sent, the connection is still in step";

    EXPECT_FALSE(testsupport::Got(client.Call(kBlock, ToBytes("slow"), 200ms), reply, error));
    EXPECT_NE(error.find("timed out after 200 ms"), std::string::npos) << error;
    // A late reply to the timed-out call could otherwise be taken for the answer to the next one,
    // so the client gives up the connection.
    EXPECT_FALSE(client.IsConnected());
    m_commands->Release();

    // The same client object connects again and works, so nothing of the timed-out call is left in
    // it.
    ASSERT_TRUE(testsupport::Ok(client.Connect(m_path, kPatience), error)) << error;
    ASSERT_TRUE(testsupport::Got(client.Call(kEcho, ToBytes("again"), kPatience), reply, error)) << error;
    EXPECT_EQ(ToString(reply.body), "again");
}

TEST_F(ControlChannelTest, ClientRefusesMalformedReplies) {
    // A fake server that answers one request with canned bytes and closes.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    m_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening before the first client comes, so a connect is queued by the kernel even if the
    // fake server's thread has not reached accept yet.
    ASSERT_EQ(::listen(listener, 4), 0);

    const std::uint32_t magic = ovexctl::kFrameMagic;
    struct Case {
        const char* name;
        Bytes reply;
        const char* errorHas;
    };
    // The oversized length 0x01000000 is 16777216, the number the error has to name. The cut cases
    // end after 5 of 12 header bytes and after 3 of 10 body bytes.
    const Case cases[] = {
        {"bad magic", Concat(Header(0xDEADBEEFu, 0, 2), ToBytes("ok")), "malformed reply: frame starts with 0xdeadbeef"},
        {"oversized length", Header(magic, 0, 0x01000000u), "malformed reply: frame announces a body of 16777216"},
        {"truncated header", Bytes{0x44, 0x42, 0x46, 0x4D, 0}, "malformed reply: connection closed inside the header"},
        {"truncated body", Concat(Header(magic, 0, 10), ToBytes("abc")), "malformed reply: connection closed inside the body"},
        {"no reply at all", Bytes{}, "connection closed by the server before the reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread fake([&] {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            // The complete request: 12 header bytes and the 5 of "hello".
            std::uint8_t request[ovexctl::kFrameHeaderSize + 5];
            std::size_t got = 0;
            // Reads the request to its end before answering. Closing with unread bytes could give
            // the client a reset in place of the canned reply.
            while (got < sizeof request) {
                const ssize_t n = ::recv(fd, request + got, sizeof request - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (!c.reply.empty()) (void)::send(fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
            ::close(fd);
        });
        ControlClient client;
        std::string error;
        ASSERT_TRUE(testsupport::Ok(client.Connect(m_path, kPatience), error)) << error;
        ControlReply reply;
        EXPECT_FALSE(testsupport::Got(client.Call(kEcho, ToBytes("hello"), kPatience), reply, error));
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
        // After a malformed reply the client cannot know where the next frame begins, so it must
        // not keep the connection.
        EXPECT_FALSE(client.IsConnected());
        // The thread refers to this round's case and to the listener, so it has to end before
        // either goes away.
        fake.join();
    }
    ::close(listener);
}

}  // namespace
