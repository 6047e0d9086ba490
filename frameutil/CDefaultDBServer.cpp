/*
 * Fills a server description once, at construction, and answers the accessors below from the
 * stored members. They return pointers into those strings, so callers must not free them.
 */
#include "frameutil/CDefaultDBServer.h"

#include "frameutil/detail/SecureWipe.h"

namespace FrameUtil {

CDefaultDBServer::CDefaultDBServer()
    : m_nDBMSType(0), m_strAccessLib(), m_strServerName(), m_strLoginUser(), m_strLoginPassword() {
    // When this returns false, the type stays 0 and the text accessors return "" rather than null.
    Init();
}

// The members are then released in reverse order, the password first.
CDefaultDBServer::~CDefaultDBServer() { detail::WipeText(m_strLoginPassword); }

std::uint32_t CDefaultDBServer::DBMSType() const { return m_nDBMSType; }

const char* CDefaultDBServer::AccessLib() const { return m_strAccessLib.c_str(); }

const char* CDefaultDBServer::ServerName() const { return m_strServerName.c_str(); }

const char* CDefaultDBServer::LoginUser() const { return m_strLoginUser.c_str(); }

const char* CDefaultDBServer::LoginPassword() const { return m_strLoginPassword.c_str(); }

}  // namespace FrameUtil
