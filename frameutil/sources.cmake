list(APPEND DBBACKUPFRAME_SOURCES
  ${PROJECT_SOURCE_DIR}/frameutil/s_DBUserInfo.cpp
  ${PROJECT_SOURCE_DIR}/frameutil/CFrameStoreProc.cpp)
list(APPEND DBBACKUPFRAME_PUBLIC_HEADERS frameutil/CFrameStoreProc.h frameutil/s_DBUserInfo.h)
list(APPEND DBBACKUPFRAME_SOURCES
  ${PROJECT_SOURCE_DIR}/frameutil/SqlDialect.cpp)
list(APPEND DBBACKUPFRAME_PUBLIC_HEADERS frameutil/SqlDialect.h)
