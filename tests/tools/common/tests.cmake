# The helpers shared by the host and the controller, in-process: argument
# parsing, completion, the hosts file, SQLite's errors, the version text.
file(GLOB DBBACKUP_TOOLS_COMMON_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
dbbackup_add_test_executable(dbf_tools_common_tests
  SOURCES ${DBBACKUP_TOOLS_COMMON_TEST_SOURCES}
  DEFINITIONS DBBACKUP_TEST_PROJECT_VERSION="${PROJECT_VERSION}"
    DBBACKUP_TEST_LIBRARY_SONAME="$<TARGET_SONAME_FILE_NAME:dbbackupframe>"
  LIBS dbbackup_tools_common GTest::gmock)
