# Database descriptors, connection pools, the user-information record and the
# password wipe. A program of its own: it replaces the global allocation
# functions (FreedBlockWatch.cpp) to look at storage as it is released.
file(GLOB DBBACKUP_FRAMEUTIL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(dbf_frameutil_tests ${DBBACKUP_FRAMEUTIL_TEST_SOURCES})
target_include_directories(dbf_frameutil_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(dbf_frameutil_tests PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_frameutil_tests PRIVATE dbbackupframe_static GTest::gtest_main)
gtest_discover_tests(dbf_frameutil_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# SQL dialect helpers. The database type is fixed for the life of a process,
# so the same tests run once per dialect, each in processes started with
# that type configured.
add_executable(dbf_sql_tests
  ${CMAKE_CURRENT_LIST_DIR}/sql/sql_dialect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sql/DbTypeQueries.cpp)
target_include_directories(dbf_sql_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sql)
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
