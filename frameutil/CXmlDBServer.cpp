#include "frameutil/CXmlDBServer.h"

#include "frameutil/detail/SecureWipe.h"
#include "frameutil/s_DBUserInfo.h"
#include "platform/frameutil/FrameUserInfo.h"

namespace FrameUtil {

CXmlDBServer::CXmlDBServer()
    : m_nDBMSType(0), m_strAccessLib(), m_strServerName(), m_strLoginUser(), m_strLoginPassword() {
    Init();
}

// The members are then released in reverse order, the password first.
CXmlDBServer::~CXmlDBServer() { detail::WipeText(m_strLoginPassword); }

std::uint32_t CXmlDBServer::DBMSType() const { return m_nDBMSType; }

const char* CXmlDBServer::AccessLib() const { return m_strAccessLib.c_str(); }

const char* CXmlDBServer::ServerName() const { return m_strServerName.c_str(); }

const char* CXmlDBServer::LoginUser() const { return m_strLoginUser.c_str(); }

const char* CXmlDBServer::LoginPassword() const {
    const s_DBUserInfo info = FrameGetUserInfo(std::string("MCDB"));
    // The old text is wiped before the assignment may reuse or release its
    // storage; a shorter new text would otherwise leave its tail behind.
    detail::WipeText(m_strLoginPassword);
    m_strLoginPassword = info.strPassword;
    return m_strLoginPassword.c_str();
}

}  // namespace FrameUtil
