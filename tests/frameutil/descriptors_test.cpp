// The database server descriptors: what they answer with and without a
// configuration, how the two kinds come by their password, and that their
// destruction wipes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "FreedBlockWatch.h"
#include "frameutil/CDefaultDBServer.h"
#include "frameutil/CXmlDBServer.h"
#include "platform/dbaccess/RWDBAccess.h"
#include "platform/frameutil/AutoPassword.h"
#include "platform/frameutil/DBServerFactory.h"

namespace {

using FrameUtil::AutoPassword;
using FrameUtil::CDBServer;
using FrameUtil::CDefaultDBServer;
using FrameUtil::CXmlDBServer;
using FrameUtil::DBServerFactory;

// The environment that Init() and the user-info lookup read, cleared before
// and after each test.
class DescriptorTest : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a variable set by one test would still be
    // there in the next one. The two answers without a configuration, zero and empty texts, hold
    // just because this runs first.
    static void Clear() {
        // A test that sets a further variable needs its name added here, or the value leaks into
        // the tests that run after it.
        for (const char* name : {"DBBACKUP_DB_SERVER", "DBBACKUP_DB_ACCESSLIB",
                                 "DBBACKUP_DB_DBMSTYPE", "DBBACKUP_CREDENTIALS_FILE",
                                 "DBBACKUP_DB_USER_MCDB", "DBBACKUP_DB_PASSWORD_MCDB"})
            unsetenv(name);
    }
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
};

// Declared without a body: a kind of descriptor that has no specialization below cannot be linked
// into the typed tests.
template <class Server>
Server* CreateServer();
template <>
CDefaultDBServer* CreateServer<CDefaultDBServer>() {
    return DBServerFactory::CreateDefault();
}
template <>
CXmlDBServer* CreateServer<CXmlDBServer>() {
    return DBServerFactory::CreateXml();
}

// Long enough to live on the heap, not inside the string object.
const std::string kLongPassword = "first-password-of-some-length-0123456789";

// Runs the same test bodies over both kinds of descriptor. The texts and the wiping have to be
// alike for both, while the moment at which each reads its password differs and is tested apart,
// further down.
template <class Server>
class DescriptorKinds : public DescriptorTest {
protected:
    // Descriptors go back to the factory that made them instead of through a plain delete. As the
    // deleter of the smart pointer this also happens when a failed ASSERT leaves the test early.
    struct Destroyer {
        void operator()(Server* p) const { DBServerFactory::Destroy(p); }
    };
    using Ptr = std::unique_ptr<Server, Destroyer>;
    static Ptr Create() { return Ptr(CreateServer<Server>()); }
};

using Kinds = ::testing::Types<CDefaultDBServer, CXmlDBServer>;
// Every TYPED_TEST below is instantiated once per type in Kinds, so a new kind is added to that
// list and given a CreateServer specialization.
TYPED_TEST_SUITE(DescriptorKinds, Kinds);

TYPED_TEST(DescriptorKinds, WithoutConfigurationAnswersZeroAndEmptyTexts) {
    auto server = TestFixture::Create();
    // Asking through a const reference to the base checks the interface that both kinds share.
    const CDBServer& view = *server;
    EXPECT_EQ(view.DBMSType(), 0u);
    // EXPECT_STREQ tells a null pointer from an empty text, so these lines also require that a
    // missing setting is answered with "" and not with null.
    EXPECT_STREQ(view.AccessLib(), "");
    EXPECT_STREQ(view.ServerName(), "");
    EXPECT_STREQ(view.LoginUser(), "");
    EXPECT_STREQ(view.LoginPassword(), "");
    // The overload that fills a holder must agree with the one that returns a pointer: no password
    // gives length 0.
    AutoPassword holder;
    view.LoginPassword(holder);
    EXPECT_EQ(holder.Length(), 0u);
}

TYPED_TEST(DescriptorKinds, AnswersTheConfiguredServer) {
    // The configuration has to stand before Create(), since the default descriptor keeps the
    // password it finds at construction.
    setenv("DBBACKUP_DB_SERVER", "server-a", 1);
    setenv("DBBACKUP_DB_ACCESSLIB", "access-lib-b", 1);
    // The type is configured as text and answered as a number: "7" becomes 7u.
    setenv("DBBACKUP_DB_DBMSTYPE", "7", 1);
    setenv("DBBACKUP_DB_USER_MCDB", "user-c", 1);
    setenv("DBBACKUP_DB_PASSWORD_MCDB", "password-d", 1);
    auto server = TestFixture::Create();
    const CDBServer& view = *server;
    EXPECT_EQ(view.DBMSType(), 7u);
    EXPECT_STREQ(view.AccessLib(), "access-lib-b");
    EXPECT_STREQ(view.ServerName(), "server-a");
    EXPECT_STREQ(view.LoginUser(), "user-c");
    EXPECT_STREQ(view.LoginPassword(), "password-d");
    AutoPassword holder;
    view.LoginPassword(holder);
    EXPECT_STREQ(holder.Text(), "password-d");
    // The caller owns the returned database object and deletes it. Its name comes from the
    // argument; server, access library and user come from the descriptor.
    std::unique_ptr<RWDBDatabase> db(view.CreateDBObject("orders"));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->DbName(), "orders");
    EXPECT_EQ(db->ServerName(), "server-a");
    EXPECT_EQ(db->AccessLib(), "access-lib-b");
    EXPECT_EQ(db->UserName(), "user-c");
}

// Works through the address of the password: fetch it, watch that block, destroy the descriptor,
// then look at the copy taken at release. The order matters, because a watch armed after the
// destruction would see nothing.
TYPED_TEST(DescriptorKinds, DestructionWipesThePasswordBeforeReleasingIt) {
    setenv("DBBACKUP_DB_SERVER", "server-a", 1);
    setenv("DBBACKUP_DB_PASSWORD_MCDB", kLongPassword.c_str(), 1);
    auto server = TestFixture::Create();
    // The returned text is the descriptor's own storage of the password.
    const char* pszStored = server->LoginPassword();
    ASSERT_EQ(std::string(pszStored), kLongPassword);
    // The watch matches a block by its start, so this relies on the long text beginning exactly
    // where its heap block begins. The 40 characters are well within the 256 bytes a watch can
    // keep.
    dbftest::FreedBlockWatch watch(pszStored, kLongPassword.size());
    // From here on pszStored dangles; the checks below read just the copy that the watch made.
    server.reset();
    ASSERT_TRUE(watch.Released());
    // All 40 bytes must be 0xCC. A destructor that released the string without wiping it would
    // show password characters here.
    EXPECT_EQ(watch.BytesAtRelease(), std::string(kLongPassword.size(), '\xCC'));
}

class XmlDBServerTest : public DescriptorTest {};

TEST_F(XmlDBServerTest, LoginPasswordAsksAgainAtEveryCall) {
    setenv("DBBACKUP_DB_PASSWORD_MCDB", "password-one", 1);
    CXmlDBServer* server = DBServerFactory::CreateXml();
    const char* pszFirst = server->LoginPassword();
    EXPECT_STREQ(pszFirst, "password-one");
    // The first text stays valid while the descriptor is used otherwise and
    // the configuration changes, until the next LoginPassword().
    setenv("DBBACKUP_DB_PASSWORD_MCDB", "password-two", 1);
    // The results are dropped on purpose: these calls are here to show that none of them disturbs
    // the text behind pszFirst.
    server->LoginUser();
    server->ServerName();
    AutoPassword holder;
    server->LoginPassword(holder);
    EXPECT_STREQ(pszFirst, "password-one");
    // This call picks up the changed variable and replaces the stored text, so pszFirst must not
    // be read after it.
    EXPECT_STREQ(server->LoginPassword(), "password-two");
    DBServerFactory::Destroy(server);
}

TEST_F(XmlDBServerTest, NextLoginPasswordWipesTheOldTextFirst) {
    setenv("DBBACKUP_DB_PASSWORD_MCDB", kLongPassword.c_str(), 1);
    CXmlDBServer* server = DBServerFactory::CreateXml();
    const char* pszFirst = server->LoginPassword();
    // Too long for the old storage, so the second call releases it.
    const std::string strSecond(4 * kLongPassword.size(), 'x');
    // 160 characters against the 40 stored before force the string into a new block.
    setenv("DBBACKUP_DB_PASSWORD_MCDB", strSecond.c_str(), 1);
    {
        // The inner scope ends the watch before Destroy(), so that the release it reports can come
        // from the second LoginPassword() alone.
        dbftest::FreedBlockWatch watch(pszFirst, kLongPassword.size());
        EXPECT_EQ(std::string(server->LoginPassword()), strSecond);
        ASSERT_TRUE(watch.Released());
        EXPECT_EQ(watch.BytesAtRelease(), std::string(kLongPassword.size(), '\xCC'));
    }
    DBServerFactory::Destroy(server);
}

// Covers the case in which no block is released: the old storage is reused, and a plain assignment
// would leave the end of the longer password behind the new one.
TEST_F(XmlDBServerTest, ShorterNextPasswordLeavesNoTailOfTheOldOne) {
    setenv("DBBACKUP_DB_PASSWORD_MCDB", kLongPassword.c_str(), 1);
    CXmlDBServer* server = DBServerFactory::CreateXml();
    const char* pszFirst = server->LoginPassword();
    setenv("DBBACKUP_DB_PASSWORD_MCDB", "short", 1);
    const char* pszSecond = server->LoginPassword();
    EXPECT_STREQ(pszSecond, "short");
    // The shorter text went into the old storage; past it and its null, only
    // wiped bytes remain of the old text.
    ASSERT_EQ(pszSecond, pszFirst);
    // "short" and its null take bytes 0 to 5, so the check starts at byte 6 and covers the
    // remaining 34 of the old 40 characters. They lie past the end of the new text but still
    // inside the string's storage.
    const std::string tail(pszSecond + 6, kLongPassword.size() - 6);
    EXPECT_EQ(tail, std::string(tail.size(), '\xCC'));
    DBServerFactory::Destroy(server);
}

class DefaultDBServerTest : public DescriptorTest {};

// The counterpart to the XML descriptor, which would answer "password-two" here.
TEST_F(DefaultDBServerTest, LoginPasswordIsTheOneStoredAtConstruction) {
    setenv("DBBACKUP_DB_SERVER", "server-a", 1);
    setenv("DBBACKUP_DB_PASSWORD_MCDB", "password-one", 1);
    CDefaultDBServer* server = DBServerFactory::CreateDefault();
    // Changed after construction and before the first question, so the answer shows which of the
    // two moments counts.
    setenv("DBBACKUP_DB_PASSWORD_MCDB", "password-two", 1);
    EXPECT_STREQ(server->LoginPassword(), "password-one");
    DBServerFactory::Destroy(server);
}

// Needs no environment, hence no fixture: the password is assigned directly.
TEST(AutoPasswordHolder, WipesTheHeldPasswordWhenDestroyed) {
    auto holder = std::make_unique<AutoPassword>();
    holder->Assign(kLongPassword);
    ASSERT_EQ(std::string(holder->Text()), kLongPassword);
    // Text() points into the holder's own storage, which is the block that must be wiped when the
    // holder goes.
    dbftest::FreedBlockWatch watch(holder->Text(), kLongPassword.size());
    holder.reset();
    ASSERT_TRUE(watch.Released());
    EXPECT_EQ(watch.BytesAtRelease(), std::string(kLongPassword.size(), '\xCC'));
}

}  // namespace
