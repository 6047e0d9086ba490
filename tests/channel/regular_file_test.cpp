// Files an operator names are opened without blocking, refused unless they
// are regular files, and read only up to a bound.
#include "channel/detail/RegularFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/ScratchDir.h"
#include "support/StatusText.h"

namespace {

using ovexctl::files::ReadRegularFile;
using ovexctl::files::Symlinks;

// GoogleTest builds a new fixture for each test, so every test starts with a scratch directory
// object of its own.
class RegularFileTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = m_dir.Path() + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test reads it. Binary mode keeps the byte count equal to the length of
        // the text.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    testsupport::ScratchDir m_dir;
};

TEST_F(RegularFileTest, ReadsARegularFileWhole) {
    std::string contents, error;
    ASSERT_TRUE(testsupport::Got(ReadRegularFile(Write("hosts", "a\nb\n"), 100), contents, error)) << error;
    EXPECT_EQ(contents, "a\nb\n");
}

TEST_F(RegularFileTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
    const std::string fifo = m_dir.Path() + "/fifo";
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test here instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = m_dir.Path() + "/link";
    const std::string target = Write("target", "x");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        Symlinks symlinks;
        std::string reason;
        dbbackup::StatusCode code;
    };
    const Case cases[] = {
        {fifo, Symlinks::Follow, "not a regular file", dbbackup::StatusCode::kInvalidArgument},
        {m_dir.Path(), Symlinks::Follow, "not a regular file", dbbackup::StatusCode::kInvalidArgument},
        {"/dev/zero", Symlinks::Follow, "not a regular file", dbbackup::StatusCode::kInvalidArgument},
        {m_dir.Path() + "/missing", Symlinks::Follow, "No such file", dbbackup::StatusCode::kNotFound},
        {link, Symlinks::Refuse, "symbolic link", dbbackup::StatusCode::kPermissionDenied},
    };
    for (const Case& c : cases) {
        // The preset text shows that a failed read leaves the caller's string alone.
        std::string contents = "untouched", error;
        const dbbackup::Result<std::string> read = ReadRegularFile(c.path, 100, c.symlinks);
        EXPECT_FALSE(testsupport::Got(read, contents, error)) << c.path;
        EXPECT_EQ(read.status().code(), c.code) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(contents, "untouched");
    }
    // The link refused in the table is readable with Follow, so the refusal came from the mode and
    // not from the link or its target.
    std::string contents, error;
    EXPECT_TRUE(testsupport::Got(ReadRegularFile(link, 100, Symlinks::Follow), contents, error)) << error;
}

TEST_F(RegularFileTest, RefusesAFileLargerThanTheBound) {
    // The bound is inclusive: 101 bytes are refused at a limit of 100 and accepted at a limit of
    // 101.
    const std::string path = Write("big", std::string(101, 'x'));
    std::string contents, error;
    EXPECT_FALSE(testsupport::Got(ReadRegularFile(path, 100), contents, error));
    EXPECT_NE(error.find("larger than 100 bytes"), std::string::npos) << error;
    EXPECT_TRUE(testsupport::Got(ReadRegularFile(path, 101), contents, error)) << error;
}

}  // namespace
