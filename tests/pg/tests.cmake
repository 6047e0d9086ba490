# Tests on a real PostgreSQL server that each test starts for itself
# (tests/pgfixture): the clock source, the announcement and the backup lock,
# the pg_basebackup runner. A server that cannot start fails the test.
include(${CMAKE_CURRENT_LIST_DIR}/../pgfixture/fixture.cmake)
file(GLOB DBBACKUP_PG_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
dbbackup_add_test_executable(dbf_pg_tests
  SOURCES ${DBBACKUP_PG_TEST_SOURCES}
  LIBS dbbackup_tools_pg dbbackup_pg_fixture PkgConfig::PQ
  LABELS pg TIMEOUT 180)
add_test(NAME pgfixture_shell
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/pgfixture_shell_test.sh ${PROJECT_SOURCE_DIR}/tools/pgfixture.sh)
set_tests_properties(pgfixture_shell PROPERTIES LABELS pg TIMEOUT 120)

# The example host and the controller on PostgreSQL as separate processes
# (end-to-end: plain build only).
dbbackup_add_test_executable(dbf_pg_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/pg_host_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/e2e/pg_backup_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../e2e/Process.cpp
  DEFINITIONS DBBACKUP_HOST_BIN="$<TARGET_FILE:dbbackup-host>" DBBACKUPCTL_BIN="$<TARGET_FILE:dbbackupctl>"
  LIBS dbbackup_tools_pg dbbackup_pg_fixture PkgConfig::PQ nlohmann_json::nlohmann_json
  DEPENDS dbbackup-host dbbackupctl
  LABELS e2e pg TIMEOUT 120)
