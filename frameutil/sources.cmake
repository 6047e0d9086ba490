list(APPEND DBBACKUPFRAME_SOURCES
  ${PROJECT_SOURCE_DIR}/frameutil/s_DBUserInfo.cpp
  ${PROJECT_SOURCE_DIR}/frameutil/CFrameStoreProc.cpp)
list(APPEND DBBACKUPFRAME_PUBLIC_HEADERS frameutil/CFrameStoreProc.h frameutil/s_DBUserInfo.h)
# Not for hosts to use, but the installed AutoPassword.h wipes with it.
list(APPEND DBBACKUPFRAME_PUBLIC_HEADERS frameutil/SecureWipe.h)
list(APPEND DBBACKUPFRAME_SOURCES
  ${PROJECT_SOURCE_DIR}/frameutil/SqlDialect.cpp
  ${PROJECT_SOURCE_DIR}/frameutil/CDefaultDBServer.cpp
  ${PROJECT_SOURCE_DIR}/frameutil/CXmlDBServer.cpp
  ${PROJECT_SOURCE_DIR}/frameutil/CDBConnectionPool.cpp
  ${PROJECT_SOURCE_DIR}/frameutil/DBConnectionPool.cpp
  ${PROJECT_SOURCE_DIR}/frameutil/CDBConnectionGuard.cpp)
list(APPEND DBBACKUPFRAME_PUBLIC_HEADERS frameutil/SqlDialect.h
  frameutil/CDBServer.h frameutil/CDefaultDBServer.h frameutil/CXmlDBServer.h
  frameutil/CDBConnectionPool.h frameutil/DBConnectionPool.h frameutil/CDBConnectionGuard.h)
