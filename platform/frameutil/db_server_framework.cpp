// The framework's operations of the database server descriptors. Only
// non-virtual bodies and virtual overrides live here: the descriptors'
// vtables, constructors and the s_DBUserInfo record belong to the module,
// which this library must not need, so the login is read with LookupUserInfo
// rather than FrameGetUserInfo.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frameutil/CDefaultDBServer.h"
#include "frameutil/CXmlDBServer.h"
#include "frameutil/detail/SecureWipe.h"
#include "platform/dbaccess/RWDBAccess.h"
#include "platform/frameutil/AutoPassword.h"
#include "platform/frameutil/FrameUserInfo.h"

namespace FrameUtil {
namespace {

const char kLoginDatabase[] = "MCDB";

std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::uint32_t EnvNumber(const char* name) {
    const std::string text = EnvText(name);
    if (text.empty()) return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || value > UINT32_MAX) return 0;
    return static_cast<std::uint32_t>(value);
}

// Fills the server description when a server is configured; otherwise
// leaves everything as it is and answers false.
bool ReadServerConfig(std::uint32_t& nDBMSType, std::string& strAccessLib,
                      std::string& strServerName, std::string& strLoginUser,
                      std::string& strLoginPassword) {
    std::string strServer = EnvText("DBBACKUP_DB_SERVER");
    if (strServer.empty()) return false;
    nDBMSType = EnvNumber("DBBACKUP_DB_DBMSTYPE");
    strAccessLib = EnvText("DBBACKUP_DB_ACCESSLIB");
    strServerName.swap(strServer);
    LookupUserInfo(kLoginDatabase, strLoginUser, strLoginPassword);
    return true;
}

void AssignLoginPassword(AutoPassword& password) {
    std::string strUser;
    std::string strPassword;
    LookupUserInfo(kLoginDatabase, strUser, strPassword);
    password.Assign(strPassword);
    detail::WipeText(strPassword);
}

RWDBDatabase* NewDatabase(const std::string& strAccessLib, const std::string& strServerName,
                          const char* pszDbName, const std::string& strLoginUser) {
    return new RWDBDatabase(strAccessLib, strServerName, pszDbName != nullptr ? pszDbName : "",
                            strLoginUser);
}

}  // namespace

bool CDefaultDBServer::Init() {
    return ReadServerConfig(m_nDBMSType, m_strAccessLib, m_strServerName, m_strLoginUser,
                            m_strLoginPassword);
}

void CDefaultDBServer::LoginPassword(AutoPassword& password) const {
    password.Assign(m_strLoginPassword);
}

RWDBDatabase* CDefaultDBServer::CreateDBObject(const char* pszDbName) const {
    return NewDatabase(m_strAccessLib, m_strServerName, pszDbName, m_strLoginUser);
}

bool CXmlDBServer::Init() {
    // The password is asked for at each use, so none is kept from here.
    std::string strPassword;
    const bool bConfigured = ReadServerConfig(m_nDBMSType, m_strAccessLib, m_strServerName,
                                              m_strLoginUser, strPassword);
    detail::WipeText(strPassword);
    return bConfigured;
}

void CXmlDBServer::LoginPassword(AutoPassword& password) const { AssignLoginPassword(password); }

RWDBDatabase* CXmlDBServer::CreateDBObject(const char* pszDbName) const {
    return NewDatabase(m_strAccessLib, m_strServerName, pszDbName, m_strLoginUser);
}

}  // namespace FrameUtil
