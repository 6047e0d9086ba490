// Copies of the user-information record.
#include <gtest/gtest.h>

#include <string>

#include "frameutil/s_DBUserInfo.h"

namespace {

using FrameUtil::s_DBUserInfo;

// Fills the record field by field, since the tests need both texts set before they copy it.
s_DBUserInfo Make(const std::string& strUser, const std::string& strPassword) {
    s_DBUserInfo info;
    info.strUserName = strUser;
    info.strPassword = strPassword;
    return info;
}

TEST(UserInfoRecord, StartsEmpty) {
    const s_DBUserInfo info;
    EXPECT_EQ(info.strUserName, "");
    EXPECT_EQ(info.strPassword, "");
}

TEST(UserInfoRecord, CopyKeepsUserAndPassword) {
    // The two texts differ, so a copy that mixed up the fields would fail.
    const s_DBUserInfo source = Make("user-a", "password-b");
    const s_DBUserInfo copy(source);
    EXPECT_EQ(copy.strUserName, "user-a");
    EXPECT_EQ(copy.strPassword, "password-b");
}

TEST(UserInfoRecord, AssignmentKeepsUserAndPasswordAndReturnsTheTarget) {
    const s_DBUserInfo source = Make("user-a", "password-b");
    // The target starts with other texts, so a field that the assignment forgot would still show
    // its old value.
    s_DBUserInfo target = Make("other-user", "other-password");
    EXPECT_EQ(&(target = source), &target);
    EXPECT_EQ(target.strUserName, "user-a");
    EXPECT_EQ(target.strPassword, "password-b");
    // Copying must leave the source as it was.
    EXPECT_EQ(source.strUserName, "user-a");
    EXPECT_EQ(source.strPassword, "password-b");
}

}  // namespace
