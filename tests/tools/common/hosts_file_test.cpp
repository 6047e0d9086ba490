// The hosts file: what it accepts and the line each error names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/ScratchDir.h"
#include "tools/common/HostsFile.h"

namespace {

using tools::HostsEntry;
using tools::HostsFileError;

// Runs hosts-file texts through tools::ParseHostsText and compares either the entries or the whole
// error message. A table of cases drives one parameterized test, where a non-empty error field
// picks the failure branch. The plain tests after it put files on disk for tools::ReadHostsFile,
// whose errors carry the path and line for bad content, or the path and a reason for a file it
// will not read. The last one checks where tools::DefaultHostsFile gets its answer.
struct Case {
    const char* name;
    std::string text;
    std::vector<std::vector<std::string>> hosts;  // name, address, line
    std::string error;                            // empty: parses
};

// Test names show the case name only.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"empty", "", {}, ""},
    {"one", "host1=/run/h1.sock\n", {{"host1", "/run/h1.sock", "1"}}, ""},
    {"no_final_newline", "host1=/a", {{"host1", "/a", "1"}}, ""},
    {"comments_blanks_and_spaces",
     "# hosts of the drill\n\n  host1 = /a/h1.sock  \n\t# indented comment\r\nhost-2.b_c=/b\r\n",
     {{"host1", "/a/h1.sock", "3"}, {"host-2.b_c", "/b", "5"}},
     ""},
    {"address_keeps_equals_and_hash", "h=/x/a=b#c\n", {{"h", "/x/a=b#c", "1"}}, ""},
    {"no_equals", "h1=/a\nhost2 /b\n", {}, "hosts.txt:2: no '=' between name and address in 'host2 /b'"},
    {"no_name", "\n=/a\n", {}, "hosts.txt:2: no name before '='"},
    {"no_address", "h1 =  \n", {}, "hosts.txt:1: no address after '=' for h1"},
    {"bad_name", "my host=/a\n", {}, "hosts.txt:1: the name 'my host' may hold only letters, digits, '.', '_' and '-'"},
    {"duplicate", "a=/1\nb=/2\na=/3\n", {}, "hosts.txt:3: the name a is given twice"},
    {"same_socket_twice", "a=/run/h.sock\nb=/run/h.sock\n", {},
     "hosts.txt:2: the address of b (/run/h.sock) is the one of a on line 1 (/run/h.sock); a host may be named once"},
    {"same_socket_spelt_otherwise", "a=/run//x/./h.sock\n\nb = /run/x/h.sock\n", {},
     "hosts.txt:3: the address of b (/run/x/h.sock) is the one of a on line 1 (/run//x/./h.sock); a host may be "
     "named once"},
    {"same_tls_host_other_case_and_port_digits", "a=tls://Backup-1:7411\nb=tls://backup-1:07411\n", {},
     "hosts.txt:2: the address of b (tls://backup-1:07411) is the one of a on line 1 (tls://Backup-1:7411); a host "
     "may be named once"},
    {"same_ipv6_host", "a=tls://[FD00::5]:7411\nb=tls://[fd00::5]:7411\n", {},
     "hosts.txt:2: the address of b (tls://[fd00::5]:7411) is the one of a on line 1 (tls://[FD00::5]:7411); a host "
     "may be named once"},
    {"other_ports_and_paths_differ", "a=tls://h:1\nb=tls://h:2\nc=/run/h.sock\nd=/run/../run/h.sock\n",
     {{"a", "tls://h:1", "1"}, {"b", "tls://h:2", "2"}, {"c", "/run/h.sock", "3"}, {"d", "/run/../run/h.sock", "4"}},
     ""},
    {"nul_byte", std::string("a=/1\nb=/\0x\n", 10), {}, "hosts.txt:2: a NUL byte in the line"},
};

class HostsTable : public ::testing::TestWithParam<Case> {};

TEST_P(HostsTable, ParsesOrNamesTheLine) {
    const Case& c = GetParam();
    if (!c.error.empty()) {
        try {
            tools::ParseHostsText(c.text, "hosts.txt");
            // Records the failure and returns, so a text that parses by mistake is not taken for a
            // pass.
            FAIL() << "accepted; expected: " << c.error;
        } catch (const HostsFileError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        return;
    }
    const std::vector<HostsEntry> entries = tools::ParseHostsText(c.text, "hosts.txt");
    // Has to stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(entries.size(), c.hosts.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, c.hosts[i][0]);
        EXPECT_EQ(entries[i].address, c.hosts[i][1]);
        EXPECT_EQ(std::to_string(entries[i].line), c.hosts[i][2]);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, HostsTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(HostsFile, ReadsAFileAndNamesItInErrors) {
    testsupport::ScratchDir dir;
    const std::string path = dir.File("hosts");
    // The bad line comes second, which shows that lines are counted from 1 and that a good line
    // before it does not save the file.
    testsupport::WriteWholeFile(path, "h1=/a\nbroken\n");
    try {
        tools::ReadHostsFile(path);
        FAIL() << "a bad line was accepted";
    } catch (const HostsFileError& e) {
        EXPECT_EQ(std::string(e.what()), path + ":2: no '=' between name and address in 'broken'");
    }
    testsupport::WriteWholeFile(path, "h1=/a\n");
    ASSERT_EQ(tools::ReadHostsFile(path).size(), 1u);
}

TEST(HostsFile, UnreadableFileSaysWhy) {
    testsupport::ScratchDir dir;
    const std::string missing = dir.File("none");
    try {
        tools::ReadHostsFile(missing);
        FAIL();
    } catch (const HostsFileError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read the hosts file " + missing + ": No such file or directory");
    }
    // A directory can be opened for reading on Linux, so the reason expected here is the reader's
    // own wording and not a system error text like the one above.
    try {
        tools::ReadHostsFile(dir.Path());
        FAIL();
    } catch (const HostsFileError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read the hosts file " + dir.Path() + ": not a regular file");
    }
}

// A hosts file is read whole, so it is bounded: a larger one is refused,
// never read to its end. (A FIFO or /dev/zero as the hosts file is tried on
// the real program, where a hang would fail the test: see the end-to-end
// OperatorView tests.)
TEST(HostsFile, TooLargeIsRefused) {
    testsupport::ScratchDir dir;
    const std::string path = dir.File("hosts");
    std::string text;
    while (text.size() <= 4u * 1024u * 1024u) text += "# a comment line that only makes the file longer\n";
    // Comment lines alone hold no bad entry, so the size is the one ground for refusal. At 49
    // bytes a line the loop stops after 85599 lines, at 4194351 bytes, 47 above the limit.
    testsupport::WriteWholeFile(path, text);
    try {
        tools::ReadHostsFile(path);
        FAIL() << "a file of " << text.size() << " bytes was read";
    } catch (const HostsFileError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read the hosts file " + path + ": larger than 4194304 bytes, refused");
    }
}

TEST(HostsFile, DefaultComesFromTheEnvironment) {
    ::unsetenv(tools::kHostsFileVariable);
    // Cleared first because the shell that runs the tests may have set the variable. Unset gives
    // an empty path, not an error.
    EXPECT_EQ(tools::DefaultHostsFile(), "");
    ::setenv(tools::kHostsFileVariable, "/etc/dbbackup/hosts", 1);
    EXPECT_EQ(tools::DefaultHostsFile(), "/etc/dbbackup/hosts");
    ::unsetenv(tools::kHostsFileVariable);
}

}  // namespace
