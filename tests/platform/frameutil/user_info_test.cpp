/*
 * Drives the login lookup through its two sources, a credentials file named by
 * DBBACKUP_CREDENTIALS_FILE and per-database environment variables, and then the database type
 * read from DBBACKUP_DB_TYPE. A lookup test prepares a file or variables, calls LookupUserInfo
 * through one helper and compares the outputs and the lines caught by a capturing trace sink. The
 * file is asked first; a refused file or a missing entry leads on to the environment. Variables
 * are process-wide and outlive the test that sets them, and the first reading fixes the database
 * type, so each case of that type needs its own process.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/frameutil/FrameDbType.h"
#include "platform/frameutil/FrameUserInfo.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/testing/CaptureTraceSink.h"
#include "support/ScratchDir.h"

namespace {

using testsupport::ScratchDir;
using testsupport::WriteWholeFile;

// The path and the reason follow this prefix. Tests compare whole trace lines, so a change of
// wording in the library must be made here too.
constexpr char kTracePrefix[] = "[FrameUtil::FrameGetUserInfo] credentials file ";

// Every password used below; none may ever show up in a trace line.
const char* const kPasswords[] = {"s3cr:et:x", "second-pw", "pw-no-user", "tail-pw",
                                  "hunter2",   "file-pw",   "env-pw"};

class UserInfoTest : public ::testing::Test {
protected:
    // The sink is in place before the test body runs, so even the first lookup is captured. Only
    // the path is formed here; the file exists once UseCredentialsFile has written it.
    void SetUp() override {
        capture = std::make_shared<FrameUtil::CaptureTraceSink>();
        FrameUtil::SetTraceSink(capture);
        credentials = dir.File("credentials");
    }
    // Checks the password rule after each test of the fixture, whatever the test itself compared.
    // Lines dropped by Clear() are not seen here, so tests that clear between cases compare the
    // exact lines of each case first.
    void TearDown() override {
        for (const auto& text : capture->Texts()) {
            for (const char* password : kPasswords) {
                EXPECT_EQ(text.find(password), std::string::npos) << "password traced: " << text;
            }
        }
    }

    void UseCredentialsFile(const std::string& contents, mode_t mode) {
        WriteWholeFile(credentials, contents, mode);
        setenv("DBBACKUP_CREDENTIALS_FILE", credentials.c_str(), 1);
    }
    // The database name goes into the variable names unchanged: "db1" gives DBBACKUP_DB_USER_db1.
    // A null password leaves the password variable as it was; it does not remove it.
    static void SetEnvironmentLogin(const std::string& db, const char* user, const char* password) {
        setenv(("DBBACKUP_DB_USER_" + db).c_str(), user, 1);
        if (password != nullptr) setenv(("DBBACKUP_DB_PASSWORD_" + db).c_str(), password, 1);
    }

    struct Result {
        bool found;
        std::string user;
        std::string password;
    };
    // The outputs start with stale text, so a failed lookup that forgot to empty them would show
    // up in the comparison.
    static Result Lookup(const std::string& db) {
        Result r{false, "stale user", "stale password"};
        r.found = FrameUtil::LookupUserInfo(db, r.user, r.password);
        return r;
    }

    ScratchDir dir;
    std::string credentials;
    std::shared_ptr<FrameUtil::CaptureTraceSink> capture;
};

// An entry splits at its first two colons only, so the password of "billing:alice:s3cr:et:x" is
// "s3cr:et:x". The last line has no line end on purpose, and the second billing line must stay
// after the first.
constexpr char kCredentials[] =
    "# logins of the test databases\n"
    "\n"
    "   \t\n"
    "billing:alice:s3cr:et:x\r\n"
    "orders:bob:\n"
    "billing:mallory:second-pw\n"
    "inventory::pw-no-user\n"
    "#commented:eve:hunter2\n"
    "last:carol:tail-pw";

TEST_F(UserInfoTest, FindsEntriesInTheCredentialsFile) {
    UseCredentialsFile(kCredentials, 0600);
    // "bill" is a prefix of "billing" and must not match it. "inventory" has an empty user and
    // still counts as found, so callers cannot take an empty user as a miss.
    const struct {
        const char* db;
        Result expected;
    } cases[] = {
        {"billing", {true, "alice", "s3cr:et:x"}},  // first match wins, '\r' stripped
        {"orders", {true, "bob", ""}},
        {"inventory", {true, "", "pw-no-user"}},
        {"last", {true, "carol", "tail-pw"}},      // no final line end
        {"#commented", {false, "", ""}},
        {"bill", {false, "", ""}},
        {"unknown", {false, "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        const Result r = Lookup(c.db);
        EXPECT_EQ(r.found, c.expected.found);
        EXPECT_EQ(r.user, c.expected.user);
        EXPECT_EQ(r.password, c.expected.password);
    }
    // Blank, whitespace-only and comment lines are not malformed, and a database that is not
    // listed is no error either: none of these lookups may trace.
    EXPECT_TRUE(capture->Lines().empty());
}

// Whoever can read the file learns the logins; whoever can write it can
// change them.
TEST_F(UserInfoTest, FileReadableOrWritableByGroupOrOthersIsRefused) {
    // File and environment hold different logins for the same database, so the returned user tells
    // which source answered.
    SetEnvironmentLogin("db1", "env-user", "env-pw");
    const std::string readable = " is readable by group or others; refused.";
    const std::string writable = " is writable by group or others; refused.";
    // The refused modes set either read or write bits for group and others, never both, so the
    // test does not fix which reason is reported when both apply.
    const struct {
        mode_t mode;
        std::string refusal;  // empty: the file is used
    } cases[] = {{0600, ""},       {0400, ""},       {0640, readable}, {0604, readable},
                 {0644, readable}, {0620, writable}, {0602, writable}, {0622, writable}};
    for (const auto& c : cases) {
        // The mode is printed in decimal: a failure for 0640 is labelled 416.
        SCOPED_TRACE(c.mode);
        capture->Clear();
        UseCredentialsFile("db1:file-user:file-pw\n", c.mode);
        const Result r = Lookup("db1");
        EXPECT_TRUE(r.found);
        if (!c.refusal.empty()) {
            EXPECT_EQ(r.user, "env-user");
            EXPECT_EQ(r.password, "env-pw");
            EXPECT_EQ(capture->Texts(), std::vector<std::string>{kTracePrefix + credentials + c.refusal});
        } else {
            EXPECT_EQ(r.user, "file-user");
            EXPECT_EQ(r.password, "file-pw");
            EXPECT_TRUE(capture->Lines().empty());
        }
    }
}

// A FIFO in place of the file would block a plain open until some writer
// came; it is refused at once.
TEST_F(UserInfoTest, FifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
    SetEnvironmentLogin("db1", "env-user", "env-pw");
    const std::string fifo = dir.File("fifo");
    // Mode 0600 meets the permission rule, which leaves the file type as the reason for the
    // refusal.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    setenv("DBBACKUP_CREDENTIALS_FILE", fifo.c_str(), 1);
    const Result r = Lookup("db1");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.user, "env-user");
    EXPECT_EQ(capture->Texts(), std::vector<std::string>{kTracePrefix + fifo + " is not a regular file; refused."});
}

// A file of another user (not root) could have been planted or be changed
// by that user; root's own files are accepted.
TEST_F(UserInfoTest, FileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    SetEnvironmentLogin("db1", "env-user", "env-pw");
    // The expected trace spells this id out as "user 65534"; change both together. The test runs
    // as root, so owner 0 is both root and the process's own user.
    constexpr uid_t kNobody = 65534;
    const struct {
        uid_t owner;
        bool refused;
    } cases[] = {{0, false}, {kNobody, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        capture->Clear();
        UseCredentialsFile("db1:file-user:file-pw\n", 0600);
        // The owner changes after the contents are written, and mode 0600 keeps the permission
        // rule out of play, so only ownership differs between the cases.
        ASSERT_EQ(::chown(credentials.c_str(), c.owner, c.owner), 0);
        const Result r = Lookup("db1");
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.user, c.refused ? "env-user" : "file-user");
        if (c.refused) {
            EXPECT_EQ(capture->Texts(),
                      std::vector<std::string>{kTracePrefix + credentials + " belongs to user 65534, neither "
                                                                            "this process's user nor root; refused."});
        } else {
            EXPECT_TRUE(capture->Lines().empty());
        }
    }
}

TEST_F(UserInfoTest, UnusableFilesFallBackToTheEnvironment) {
    SetEnvironmentLogin("db1", "env-user", "env-pw");
    const std::string good = dir.File("good");
    WriteWholeFile(good, "db1:file-user:file-pw\n", 0600);
    const std::string link = dir.File("link");
    // The target is a valid file with an entry for db1. A lookup that followed the link would
    // return "file-user", so the fallback shows that the link itself is refused.
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    const std::string missing = dir.File("missing");

    // The system's error text is taken from strerror at run time, so the comparison does not
    // depend on the platform's wording.
    const struct {
        std::string path;
        std::string trace;
    } cases[] = {
        {dir.Path(), kTracePrefix + dir.Path() + " is not a regular file; refused."},
        {link, kTracePrefix + link + " cannot be opened: " + std::strerror(ELOOP)},
        {missing, kTracePrefix + missing + " cannot be opened: " + std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        capture->Clear();
        setenv("DBBACKUP_CREDENTIALS_FILE", c.path.c_str(), 1);
        const Result r = Lookup("db1");
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.user, "env-user");
        EXPECT_EQ(r.password, "env-pw");
        EXPECT_EQ(capture->Texts(), std::vector<std::string>{c.trace});
    }
}

TEST_F(UserInfoTest, DatabaseMissingFromTheFileComesFromTheEnvironment) {
    // This file is usable but has no "reports" entry, so the search must go on to the environment
    // without a refusal.
    UseCredentialsFile(kCredentials, 0600);
    SetEnvironmentLogin("reports", "env-user", "env-pw");
    const Result r = Lookup("reports");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.user, "env-user");
    EXPECT_EQ(r.password, "env-pw");
}

TEST_F(UserInfoTest, MalformedLinesAreReportedByNumberOnly) {
    UseCredentialsFile("db1 hunter2\nok:user:file-pw\nonly:one-colon-hunter2\n", 0600);
    EXPECT_TRUE(Lookup("ok").found);
    EXPECT_FALSE(Lookup("absent").found);
    const std::string line1 =
        kTracePrefix + credentials + " line 1 is not database:user:password; skipped.";
    const std::string line3 =
        kTracePrefix + credentials + " line 3 is not database:user:password; skipped.";
    EXPECT_EQ(capture->Texts(), (std::vector<std::string>{line1, line1, line3}));
}

TEST_F(UserInfoTest, EnvironmentLogins) {
    unsetenv("DBBACKUP_CREDENTIALS_FILE");
    // Mixed case, a digit and an underscore are all kept in the variable name; a lookup that
    // changed the case would miss it.
    SetEnvironmentLogin("Db_9", "env-user", "env-pw");
    SetEnvironmentLogin("nopassword", "lonely", nullptr);

    Result r = Lookup("Db_9");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.user, "env-user");
    EXPECT_EQ(r.password, "env-pw");

    // A user variable alone is enough to be found; the missing password comes back empty,
    // replacing the stale text.
    r = Lookup("nopassword");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.user, "lonely");
    EXPECT_EQ(r.password, "");

    const FrameUtil::s_DBUserInfo info = FrameUtil::FrameGetUserInfo("Db_9");
    EXPECT_EQ(info.strUserName, "env-user");
    EXPECT_EQ(info.strPassword, "env-pw");
}

TEST_F(UserInfoTest, UnknownDatabaseGivesFalseAndEmptyFields) {
    UseCredentialsFile(kCredentials, 0600);
    const Result r = Lookup("nowhere");
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.user, "");
    EXPECT_EQ(r.password, "");

    // This form returns just the two fields, without a found flag, so a miss appears as both being
    // empty.
    const FrameUtil::s_DBUserInfo info = FrameUtil::FrameGetUserInfo("nowhere");
    EXPECT_TRUE(info.strUserName.empty());
    EXPECT_TRUE(info.strPassword.empty());
}

TEST_F(UserInfoTest, NamesOutsideLettersDigitsUnderscoreDoNotReadTheEnvironment) {
    unsetenv("DBBACKUP_CREDENTIALS_FILE");
    for (const std::string name : {"a-b", "a/b", "a.b", "a b", ""}) {
        SCOPED_TRACE("'" + name + "'");
        SetEnvironmentLogin(name, "env-user", "env-pw");
        // Proves that the variable really exists under this odd name. The miss below then comes
        // from the lookup's check of the name and not from an absent variable.
        ASSERT_NE(std::getenv(("DBBACKUP_DB_USER_" + name).c_str()), nullptr);
        const Result r = Lookup(name);
        EXPECT_FALSE(r.found);
        EXPECT_EQ(r.user, "");
        EXPECT_EQ(r.password, "");
    }
}

// The database type is read once per process, so each case is its own test.
struct DbTypeCase {
    const char* name;
    const char* value;  // of DBBACKUP_DB_TYPE; null leaves it unset
    int expected;
    bool traced;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter. Null is
// mapped to text because streaming a null char pointer is undefined.
void PrintTo(const DbTypeCase& c, std::ostream* out) {
    *out << (c.value != nullptr ? c.value : "(unset)");
}

class FrameDbType : public ::testing::TestWithParam<DbTypeCase> {};

// The first GetDbType call in the process must be the one below; an earlier one would already have
// fixed the value.
TEST_P(FrameDbType, ReadOnceFromTheEnvironment) {
    auto capture = std::make_shared<FrameUtil::CaptureTraceSink>();
    FrameUtil::SetTraceSink(capture);
    const DbTypeCase& c = GetParam();
    if (c.value != nullptr) {
        setenv("DBBACKUP_DB_TYPE", c.value, 1);
    } else {
        unsetenv("DBBACKUP_DB_TYPE");
    }

    EXPECT_EQ(static_cast<int>(FrameUtil::GetDbType()), c.expected);
    // No case expects 1, so a second reading of the environment would change the result and fail
    // the next check.
    setenv("DBBACKUP_DB_TYPE", "1", 1);
    EXPECT_EQ(static_cast<int>(FrameUtil::GetDbType()), c.expected);

    std::vector<std::string> expectedTrace;
    // Traced cases must have a non-null value, since it is appended here. For "2x" the line reads
    // "DBBACKUP_DB_TYPE 2x is not a number; using 0." and is expected once despite two calls.
    if (c.traced) {
        expectedTrace.push_back(std::string("[FrameUtil::GetDbType] DBBACKUP_DB_TYPE ") + c.value +
                                " is not a number; using 0.");
    }
    EXPECT_EQ(capture->Texts(), expectedTrace);
}

// The lambda turns each case's name into the test name suffix, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, FrameDbType,
    ::testing::Values(DbTypeCase{"Unset", nullptr, 0, false}, DbTypeCase{"Zero", "0", 0, false},
                      DbTypeCase{"Two", "2", 2, false}, DbTypeCase{"Unnamed", "7", 7, false},
                      DbTypeCase{"Word", "oracle", 0, true},
                      DbTypeCase{"TrailingText", "2x", 0, true},
                      DbTypeCase{"Empty", "", 0, true},
                      DbTypeCase{"OutOfRange", "99999999999", 0, true}),
    [](const ::testing::TestParamInfo<DbTypeCase>& info) { return std::string(info.param.name); });

}  // namespace
