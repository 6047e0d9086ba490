#pragma once
// Database access library stand-in: the handles that the framework's
// database descriptors and connection pools hand out. They carry what
// identifies a database, a connection and a table; they open nothing
// themselves.
#include <string>
#include <utility>

// A database as a descriptor describes it. The password is not kept here.
class RWDBDatabase {
public:
    RWDBDatabase(std::string strAccessLib, std::string strServerName, std::string strDbName,
                 std::string strUserName)
        : m_strAccessLib(std::move(strAccessLib)),
          m_strServerName(std::move(strServerName)),
          m_strDbName(std::move(strDbName)),
          m_strUserName(std::move(strUserName)) {}

    const std::string& AccessLib() const { return m_strAccessLib; }
    const std::string& ServerName() const { return m_strServerName; }
    const std::string& DbName() const { return m_strDbName; }
    const std::string& UserName() const { return m_strUserName; }

private:
    std::string m_strAccessLib;
    std::string m_strServerName;
    std::string m_strDbName;
    std::string m_strUserName;
};

// One connection handed out by a pool; its address is its identity.
class RWDBConnection {};

// A table of a database, by name.
class RWDBTable {
public:
    RWDBTable() = default;
    explicit RWDBTable(std::string strName) : m_strName(std::move(strName)) {}
    const std::string& Name() const { return m_strName; }

private:
    std::string m_strName;
};
