#pragma once
// The database server descriptor that looks its password up at each use.
#include <cstdint>
#include <string>

#include "../dbbackupframe/Export.h"
#include "CDBServer.h"

namespace FrameUtil {

class DBServerFactory;

// Holds the server description that the framework's Init() fills in at
// construction; the password is not kept from Init() but asked for the
// database "MCDB" at every LoginPassword() call. Created and destroyed only
// through DBServerFactory (platform/frameutil/DBServerFactory.h).
class DBBACKUPFRAME_EXPORT CXmlDBServer final : public CDBServer {
public:
    std::uint32_t DBMSType() const override;
    const char* AccessLib() const override;
    const char* ServerName() const override;
    const char* LoginUser() const override;
    void LoginPassword(AutoPassword& password) const override;  // framework
    // Asks FrameGetUserInfo for "MCDB" and keeps the password in the
    // descriptor, wiping the one kept before. The text stays valid until the
    // next call of this operation or the destruction of the descriptor. Not
    // for concurrent calls on one descriptor.
    const char* LoginPassword() const override;
    RWDBDatabase* CreateDBObject(const char* pszDbName) const override;  // framework

    CXmlDBServer(const CXmlDBServer&) = delete;
    CXmlDBServer& operator=(const CXmlDBServer&) = delete;

protected:
    // Framework: fills the members from the configuration; false when there
    // is none, and then nothing is set.
    bool Init();

private:
    friend class DBServerFactory;
    // Empty members, then Init(); its result is not examined.
    CXmlDBServer();
    // Wipes the kept password before the members are released.
    ~CXmlDBServer();

    std::uint32_t m_nDBMSType;
    std::string m_strAccessLib;
    std::string m_strServerName;
    std::string m_strLoginUser;
    // Replaced by every LoginPassword() call, which is read-only otherwise.
    mutable std::string m_strLoginPassword;
};

}  // namespace FrameUtil
