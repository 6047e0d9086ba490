#pragma once
// The login configured for one database.
#include <string>

#include "../dbbackupframe/Export.h"

namespace FrameUtil {

struct DBBACKUPFRAME_EXPORT s_DBUserInfo {
    std::string strUserName;
    std::string strPassword;

    s_DBUserInfo();
    s_DBUserInfo(const s_DBUserInfo& other);
    s_DBUserInfo& operator=(const s_DBUserInfo& other);
    // Provided by the framework: overwrites the password before its storage
    // is released.
    ~s_DBUserInfo();
};

}  // namespace FrameUtil
