# Tests on a real PostgreSQL server that each test starts for itself
# (tests/pgfixture): the clock source, the announcement and the backup lock,
# the pg_basebackup runner. A server that cannot start fails the test.
include(${CMAKE_CURRENT_LIST_DIR}/../pgfixture/fixture.cmake)
file(GLOB DBBACKUP_PG_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
add_executable(dbf_pg_tests ${DBBACKUP_PG_TEST_SOURCES})
target_include_directories(dbf_pg_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(dbf_pg_tests PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_pg_tests PRIVATE dbbackup_tools_pg dbbackup_pg_fixture PkgConfig::PQ GTest::gtest_main)
gtest_discover_tests(dbf_pg_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS pg TIMEOUT 180)
add_test(NAME pgfixture_shell
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/pgfixture_shell_test.sh ${PROJECT_SOURCE_DIR}/tools/pgfixture.sh)
set_tests_properties(pgfixture_shell PROPERTIES LABELS pg TIMEOUT 120)

# The example host and the controller on PostgreSQL as separate processes
# (end-to-end: plain build only).
add_executable(dbf_pg_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/e2e/pg_host_e2e_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e/pg_backup_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../e2e/Process.cpp)
target_include_directories(dbf_pg_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(dbf_pg_e2e_tests PRIVATE ${DBBACKUP_WARNINGS})
target_compile_definitions(dbf_pg_e2e_tests PRIVATE DBBACKUP_HOST_BIN="$<TARGET_FILE:dbbackup-host>"
  DBBACKUPCTL_BIN="$<TARGET_FILE:dbbackupctl>")
target_link_libraries(dbf_pg_e2e_tests PRIVATE dbbackup_tools_pg dbbackup_pg_fixture PkgConfig::PQ
  nlohmann_json::nlohmann_json GTest::gtest_main)
add_dependencies(dbf_pg_e2e_tests dbbackup-host dbbackupctl)
gtest_discover_tests(dbf_pg_e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "e2e;pg" TIMEOUT 120)
