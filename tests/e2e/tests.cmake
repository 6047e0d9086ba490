# End-to-end: the real dbbackup-host and dbbackupctl as separate processes,
# each test in a scratch directory of its own (database, sockets, traces), so
# the tests run in parallel.
file(GLOB DBBACKUP_E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
dbbackup_add_test_executable(dbf_e2e_tests
  SOURCES ${DBBACKUP_E2E_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/../support/TestPki.cpp
  DEFINITIONS DBBACKUP_HOST_BIN="$<TARGET_FILE:dbbackup-host>"
    DBBACKUPCTL_BIN="$<TARGET_FILE:dbbackupctl>"
    DBBACKUP_TEST_PROJECT_VERSION="${PROJECT_VERSION}"
    DBBACKUP_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DBBACKUP_TEST_LIBRARY_SONAME="$<TARGET_SONAME_FILE_NAME:dbbackupframe>"
  LIBS dbbackupctl_parts dbbackup_tools_common nlohmann_json::nlohmann_json OpenSSL::Crypto GTest::gmock
  DEPENDS dbbackup-host dbbackupctl
  LABELS e2e TIMEOUT 90)

# A network partition between the controller and one host, across network
# namespaces (root only: skipped otherwise).
add_test(NAME e2e_partition
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/partition_test.sh $<TARGET_FILE:dbbackup-host> $<TARGET_FILE:dbbackupctl>)
set_tests_properties(e2e_partition PROPERTIES LABELS e2e TIMEOUT 240 SKIP_RETURN_CODE 77)
