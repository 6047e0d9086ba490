#pragma once
// The description of the database server a process works with.
#include <cstdint>

#include "../dbbackupframe/Export.h"

class RWDBDatabase;

namespace FrameUtil {

class AutoPassword;

// Abstract, read-only view of a database server. It has no virtual
// destructor: a descriptor is created and destroyed by the framework
// (platform/frameutil/DBServerFactory.h), never through this interface.
class DBBACKUPFRAME_EXPORT CDBServer {
public:
    // Number of the database system type.
    virtual std::uint32_t DBMSType() const = 0;
    // The access library; owned by the descriptor.
    virtual const char* AccessLib() const = 0;
    // The server name; owned by the descriptor.
    virtual const char* ServerName() const = 0;
    // The login user; owned by the descriptor.
    virtual const char* LoginUser() const = 0;
    // Puts the login password into the holder, which wipes it when done.
    virtual void LoginPassword(AutoPassword& password) const = 0;
    // The login password; owned by the descriptor (see the concrete class
    // for how long it stays valid).
    virtual const char* LoginPassword() const = 0;
    // A new database object for the named database on this server; the
    // caller owns it.
    virtual RWDBDatabase* CreateDBObject(const char* pszDbName) const = 0;

protected:
    ~CDBServer() = default;
};

}  // namespace FrameUtil
