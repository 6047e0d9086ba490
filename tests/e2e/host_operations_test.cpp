// The example host as an operator runs it for long: its trace rotated by
// size, and its metrics scraped over HTTP during a backup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/DrillFixture.h"
#include "support/TraceLine.h"

namespace e2e {
namespace {

using std::chrono::seconds;

class HostOperations : public DrillFixture {};

// The body of GET /metrics from 127.0.0.1:port, or empty when no whole
// answer came.
std::string Scrape(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const std::size_t body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return "";
    return answer.substr(body + 4);
}

// The samples of a text exposition, "name{labels}" to value; a line that
// is neither a comment nor a sample fails the test.
std::map<std::string, double> Samples(const std::string& text) {
    std::map<std::string, double> samples;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.rfind(' ');
        if (space == std::string::npos || space == 0) {
            ADD_FAILURE() << "not a sample: " << line;
            continue;
        }
        const std::string value = line.substr(space + 1);
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != '\0') {
            ADD_FAILURE() << "not a sample value: " << line;
            continue;
        }
        samples[line.substr(0, space)] = number;
    }
    return samples;
}

// The sample's value, or -1 when the scrape lacks it.
double Sample(const std::map<std::string, double>& samples, const std::string& name) {
    const auto it = samples.find(name);
    return it == samples.end() ? -1 : it->second;
}

// Every line of a trace file whole: decorated, ended by a line end; returns
// the number of lines, or -1 after a failure.
int WholeLines(const std::string& path, std::string* lastLine) {
    const std::string text = testsupport::ReadWholeFile(path);
    if (!text.empty() && text.back() != '\n') {
        ADD_FAILURE() << path << " ends in a cut line";
        return -1;
    }
    std::istringstream in(text);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        std::string kind;
        std::string rest;
        if (!testsupport::SplitTraceLine(line, kind, rest)) {
            ADD_FAILURE() << path << ": not a whole trace line: " << line;
            return -1;
        }
        ++lines;
        if (lastLine != nullptr) *lastLine = line;
    }
    return lines;
}

TEST_F(HostOperations, TraceRotatesBySizeKeepingTwoFilesOfWholeLines) {
    HostSetup setup{"alpha", 101, 7};
    setup.extraArgs = {"--trace-max-size", "1K", "--trace-keep", "2"};
    Process& host = StartHost(setup);
    const std::string trace = TraceFile("alpha");
    // The guard's lines of three workers fill a KiB within moments; the
    // second rotation leaves FILE.2.
    ASSERT_TRUE(Eventually(seconds(30), [&] { return FileExists(trace + ".2"); }));
    // A backup on the way, with the trace rotating beside it.
    const CtlResult ctl = RunCtl(BackupArgs({"alpha"}));
    ASSERT_EQ(ctl.code, 0) << ctl.out << ctl.err;

    host.Signal(SIGTERM);
    ASSERT_EQ(host.Wait(seconds(30)), 0) << testsupport::ReadWholeFile(m_dir.File("alpha.err"));

    EXPECT_FALSE(FileExists(trace + ".3"));
    for (const std::string& rotated : {trace + ".1", trace + ".2"}) {
        EXPECT_GE(std::filesystem::file_size(rotated), 1024u) << rotated;
        EXPECT_GT(WholeLines(rotated, nullptr), 0) << rotated;
    }
    // The host's last line closes the newest file that has lines (a
    // rotation may have come right after it).
    std::string last;
    const int current = WholeLines(trace, &last);
    ASSERT_GE(current, 0);
    if (current == 0) WholeLines(trace + ".1", &last);
    EXPECT_NE(last.find("[dbbackup-host] stopped: "), std::string::npos) << last;
}

TEST_F(HostOperations, MetricsScrapedDuringABackupShowTheBlockAndItsEnd) {
    HostSetup setup{"alpha", 101, 7};
    setup.extraArgs = {"--metrics-listen", "127.0.0.1:0"};
    StartHost(setup);
    // The host names the port it was given on its "serving ..." line.
    const std::string prefix = "metrics on http://127.0.0.1:";
    int port = 0;
    ASSERT_TRUE(Eventually(seconds(20), [&] {
        const std::string err = testsupport::ReadWholeFile(m_dir.File("alpha.err"));
        const std::size_t at = err.find(prefix);
        if (at == std::string::npos) return false;
        port = std::atoi(err.c_str() + at + prefix.size());
        return port > 0;
    })) << testsupport::ReadWholeFile(m_dir.File("alpha.err"));

    std::map<std::string, double> before;
    ASSERT_TRUE(Eventually(seconds(20), [&] {
        before = Samples(Scrape(port));
        return Sample(before, "dbbackup_app_functions_running") > 0;
    }));
    EXPECT_EQ(Sample(before, "dbbackup_backup_blocking"), 0);
    EXPECT_EQ(Sample(before, "dbbackup_app_functions_suspended"), 0);
    EXPECT_EQ(Sample(before, "dbbackup_reliable_events_held"), 0);
    EXPECT_EQ(Sample(before, "dbbackup_clean_env_answers_total{result=\"clean\"}"), 0);

    // A backup holds the host: announced, and its clean-environment answered.
    ASSERT_EQ(RunCtl({"announce", "--db", Db(), "--ago", "100"}).code, 0);
    const CtlResult clean = RunCtl({"clean-env", "--socket", Socket("alpha")});
    ASSERT_EQ(clean.code, 0) << clean.err;
    const std::string heldText = Scrape(port);
    const std::map<std::string, double> held = Samples(heldText);
    EXPECT_EQ(Sample(held, "dbbackup_backup_blocking"), 1) << heldText;
    EXPECT_EQ(Sample(held, "dbbackup_clean_env_answers_total{result=\"clean\"}"), 1) << heldText;
    EXPECT_EQ(Sample(held, "dbbackup_clean_env_answers_total{result=\"app_timeout\"}"), 0) << heldText;
    EXPECT_EQ(Sample(held, "dbbackup_clean_env_wait_seconds_count"), 1) << heldText;
    EXPECT_EQ(Sample(held, "dbbackup_clean_env_wait_seconds_bucket{le=\"+Inf\"}"), 1) << heldText;
    // Every function comes to wait in Suspend, and the heartbeat's events
    // are held.
    std::map<std::string, double> waiting;
    EXPECT_TRUE(Eventually(seconds(30), [&] {
        waiting = Samples(Scrape(port));
        return Sample(waiting, "dbbackup_app_functions_suspended") > 0 &&
               Sample(waiting, "dbbackup_app_functions_suspended") == Sample(waiting, "dbbackup_app_functions_running") &&
               Sample(waiting, "dbbackup_reliable_events_held") > 0;
    })) << "running " << Sample(waiting, "dbbackup_app_functions_running") << ", suspended "
        << Sample(waiting, "dbbackup_app_functions_suspended") << ", held "
        << Sample(waiting, "dbbackup_reliable_events_held");

    // The scraped text passes Prometheus's own check where it is installed.
    if (FileExists("/usr/bin/promtool")) {
        const std::string scraped = m_dir.File("scraped.prom");
        {
            std::ofstream out(scraped);
            out << heldText;
        }
        const std::string check = "/usr/bin/promtool check metrics < " + scraped + " > " + m_dir.File("promtool.out") +
                                  " 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0) << testsupport::ReadWholeFile(m_dir.File("promtool.out"));
    } else {
        std::printf("promtool is not installed (Debian's prometheus package): the text was not checked by it\n");
    }

    ASSERT_EQ(RunCtl({"clear", "--db", Db()}).code, 0);
    ASSERT_EQ(RunCtl({"cancel", "--socket", Socket("alpha")}).code, 0);
    std::map<std::string, double> after;
    EXPECT_TRUE(Eventually(seconds(30), [&] {
        after = Samples(Scrape(port));
        return Sample(after, "dbbackup_backup_blocking") == 0 && Sample(after, "dbbackup_reliable_events_held") == 0 &&
               Sample(after, "dbbackup_app_functions_suspended") == 0;
    })) << "blocking " << Sample(after, "dbbackup_backup_blocking") << ", held "
        << Sample(after, "dbbackup_reliable_events_held");
    EXPECT_EQ(Sample(after, "dbbackup_clean_env_answers_total{result=\"clean\"}"), 1);
}

// A port already taken keeps the host from starting, before any work.
TEST_F(HostOperations, MetricsPortTakenFailsTheStart) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    Process host(DBBACKUP_HOST_BIN,
                 {"--socket", Socket("alpha"), "--db", Db(), "--metrics-listen", taken, "--trace-file",
                  TraceFile("alpha")},
                 m_dir.File("alpha.out"), m_dir.File("alpha.err"), m_env);
    EXPECT_EQ(host.Wait(seconds(30)), 1);
    ::close(fd);
    const std::string err = testsupport::ReadWholeFile(m_dir.File("alpha.err"));
    EXPECT_NE(err.find("cannot serve metrics on " + taken), std::string::npos) << err;
    EXPECT_FALSE(FileExists(Socket("alpha")));
    EXPECT_TRUE(ReadRows(Db()).empty());
}

}  // namespace
}  // namespace e2e
