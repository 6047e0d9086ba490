#pragma once
// Creation of the database server descriptors, and their configuration.
//
// Init() of both descriptors reads the environment:
//   DBBACKUP_DB_SERVER     server name; unset or empty: nothing is
//                          configured, Init() sets nothing and answers false
//   DBBACKUP_DB_ACCESSLIB  access library (default: empty)
//   DBBACKUP_DB_DBMSTYPE   database system type, a decimal number (default
//                          and for anything unreadable: 0)
// and takes the login user of the database "MCDB" from LookupUserInfo
// (FrameUserInfo.h). CDefaultDBServer keeps the password from Init();
// CXmlDBServer asks for it at every LoginPassword() call.
//
// The descriptors' constructors and destructors belong to libdbbackupframe,
// so the factory is inline and compiles into its caller, which links the
// module; the framework library itself never creates a descriptor.
#include "../../frameutil/CDefaultDBServer.h"
#include "../../frameutil/CXmlDBServer.h"

namespace FrameUtil {

class DBServerFactory {
public:
    // A new descriptor, configured by Init(); destroy it with Destroy.
    static CDefaultDBServer* CreateDefault() { return new CDefaultDBServer(); }
    static CXmlDBServer* CreateXml() { return new CXmlDBServer(); }

    // Destroys a descriptor made by this factory; null is ignored.
    static void Destroy(CDefaultDBServer* pServer) { delete pServer; }
    static void Destroy(CXmlDBServer* pServer) { delete pServer; }
};

}  // namespace FrameUtil
