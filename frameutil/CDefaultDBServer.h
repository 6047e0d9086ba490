#pragma once
// The database server descriptor configured by the framework's defaults.
#include <cstdint>
#include <string>

#include "../dbbackupframe/Export.h"
#include "CDBServer.h"

namespace FrameUtil {

class DBServerFactory;

// Holds the server description that the framework's Init() fills in at
// construction. Created and destroyed only through DBServerFactory
// (platform/frameutil/DBServerFactory.h). The accessors may be called from
// any thread; the texts stay valid for the life of the descriptor.
class DBBACKUPFRAME_EXPORT CDefaultDBServer final : public CDBServer {
public:
    std::uint32_t DBMSType() const override;
    const char* AccessLib() const override;
    const char* ServerName() const override;
    const char* LoginUser() const override;
    void LoginPassword(AutoPassword& password) const override;  // framework
    // The password that Init() stored.
    const char* LoginPassword() const override;
    RWDBDatabase* CreateDBObject(const char* pszDbName) const override;  // framework

    CDefaultDBServer(const CDefaultDBServer&) = delete;
    CDefaultDBServer& operator=(const CDefaultDBServer&) = delete;

protected:
    // Framework: fills the members from the configuration; false when there
    // is none, and then nothing is set.
    bool Init();

private:
    friend class DBServerFactory;
    // Empty members, then Init(); its result is not examined.
    CDefaultDBServer();
    // Wipes the stored password before the members are released.
    ~CDefaultDBServer();

    std::uint32_t m_nDBMSType;
    std::string m_strAccessLib;
    std::string m_strServerName;
    std::string m_strLoginUser;
    std::string m_strLoginPassword;
};

}  // namespace FrameUtil
