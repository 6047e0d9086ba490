# SQL dialect helpers. The database type is fixed for the life of a process,
# so the same tests run once per dialect, each in processes started with
# that type configured.
add_executable(dbf_sql_tests
  ${CMAKE_CURRENT_LIST_DIR}/sql_dialect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DbTypeQueries.cpp)
target_include_directories(dbf_sql_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(dbf_sql_tests PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_sql_tests PRIVATE dbbackupframe_static GTest::gtest_main ${CMAKE_DL_LIBS})
# The program's own FrameUtil::GetDbType (DbTypeQueries.cpp) satisfies every
# reference to it, yet forwards to the framework library's at run time: keep
# that library loaded although the link sees no need for it.
target_link_options(dbf_sql_tests PRIVATE -Wl,--no-as-needed)
foreach(dbtype 2 0)
  gtest_discover_tests(dbf_sql_tests TEST_SUFFIX ".dbtype${dbtype}" DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "DBBACKUP_DB_TYPE=${dbtype}" TIMEOUT 60)
endforeach()
