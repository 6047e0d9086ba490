#pragma once
// Database user information of the framework utility library.
//
// Sources, in this order:
//  1. the credentials file named by DBBACKUP_CREDENTIALS_FILE: one entry per
//     line, "database:user:password" (the password is the rest of the line;
//     blank lines and lines starting with '#' are skipped). The file must be
//     a regular file (not a symbolic link) that neither group nor others can
//     read or write, owned by the process's effective user or root;
//     otherwise it is refused with a trace line and not read. Opening it
//     never waits (a FIFO in its place is refused at once).
//  2. the environment: DBBACKUP_DB_USER_<database> and
//     DBBACKUP_DB_PASSWORD_<database> (database names of letters, digits and
//     '_' only).
// Passwords are never traced.
#include <string>

#include "../../frameutil/s_DBUserInfo.h"
#include "../PlatformExport.h"

namespace FrameUtil {

// Fills user and password for the database; returns false (both left
// empty) when no source knows it. Thread-safe.
PLATFORM_EXPORT bool LookupUserInfo(const std::string& strDbName, std::string& strUser,
                                    std::string& strPassword);

// The login configured for the database; empty fields when none is known.
inline s_DBUserInfo FrameGetUserInfo(const std::string& strDbName) {
    s_DBUserInfo info;
    LookupUserInfo(strDbName, info.strUserName, info.strPassword);
    return info;
}

}  // namespace FrameUtil
