# Application guard interface: the guard frame facade, the "CheckTimeFlag"
# poll routine and the scoped guard.
list(APPEND DBBACKUPFRAME_SOURCES
  ${PROJECT_SOURCE_DIR}/dbbackupframe/DBBackupGuardFrame.cpp
  ${PROJECT_SOURCE_DIR}/dbbackupframe/detail/CheckTimeFlag.cpp
  ${PROJECT_SOURCE_DIR}/dbbackupframe/DBBackupGuard.cpp)
list(APPEND DBBACKUPFRAME_PUBLIC_HEADERS
  dbbackupframe/DBBackupGuardFrame.h
  dbbackupframe/DBBackupGuard.h)
