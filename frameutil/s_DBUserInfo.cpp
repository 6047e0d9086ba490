/*
 * Copies a login member by member; each copy holds the password again, and its own destructor
 * overwrites it.
 */
#include "frameutil/s_DBUserInfo.h"

namespace FrameUtil {

s_DBUserInfo::s_DBUserInfo() = default;

s_DBUserInfo::s_DBUserInfo(const s_DBUserInfo& other)
    : strUserName(other.strUserName), strPassword(other.strPassword) {}

s_DBUserInfo& s_DBUserInfo::operator=(const s_DBUserInfo& other) {
    strUserName = other.strUserName;
    strPassword = other.strPassword;
    return *this;
}

}  // namespace FrameUtil
