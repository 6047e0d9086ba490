list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dbtype.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backup_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backup_clock_pg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pg_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_info.cpp)
list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/db_server_framework.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_leases.cpp)
