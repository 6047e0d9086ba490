list(APPEND DBBACKUPFRAME_SOURCES ${PROJECT_SOURCE_DIR}/dbbackupframe/CDBBackupFrameProxy.cpp)
list(APPEND DBBACKUPFRAME_PUBLIC_HEADERS dbbackupframe/Export.h dbbackupframe/CDBBackupFrameProxy.h)
