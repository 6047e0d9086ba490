# SQL dialect helpers. The database type is fixed for the life of a process,
# so the same tests run once per dialect, each in processes started with
# that type configured.
dbbackup_add_test_executable(dbf_sql_tests NO_DISCOVERY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sql_dialect_test.cpp ${CMAKE_CURRENT_LIST_DIR}/DbTypeQueries.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}
  LIBS dbbackupframe_static ${CMAKE_DL_LIBS}
  # The program's own FrameUtil::GetDbType (DbTypeQueries.cpp) satisfies every
  # reference to it, yet forwards to the framework library's at run time: keep
  # that library loaded although the link sees no need for it.
  LINK_OPTIONS -Wl,--no-as-needed)
foreach(dbtype 2 0)
  dbbackup_discover_tests(dbf_sql_tests TEST_SUFFIX ".dbtype${dbtype}" ENVIRONMENT "DBBACKUP_DB_TYPE=${dbtype}"
    TIMEOUT 60)
endforeach()
