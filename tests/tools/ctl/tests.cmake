# The controller's parts, in-process: the backup road with a scripted target
# and hosts (road_test.cpp), the calls to hosts and their pool, the progress
# display, the manifest, verify, restore, the repository and its retention,
# the metrics file, the copy of the database and the child runner.
file(GLOB DBBACKUP_CTL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
# The child runner's stand-in child (child_process_test.cpp).
dbbackup_add_test_executable(dbf_child_runner_helper HELPER
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/child_runner_helper.cpp ${PROJECT_SOURCE_DIR}/tools/ctl/ChildProcess.cpp
  INCLUDES ${PROJECT_SOURCE_DIR})
dbbackup_add_test_executable(dbf_ctl_tests
  SOURCES ${DBBACKUP_CTL_TEST_SOURCES}
    ${PROJECT_SOURCE_DIR}/tools/ctl/BackupRun.cpp ${PROJECT_SOURCE_DIR}/tools/ctl/BackupTarget.cpp
    ${PROJECT_SOURCE_DIR}/tools/ctl/DbCopy.cpp ${PROJECT_SOURCE_DIR}/tools/ctl/OwnedTemp.cpp
    ${PROJECT_SOURCE_DIR}/tools/ctl/ChildProcess.cpp
  DEFINITIONS CHILD_RUNNER_HELPER="$<TARGET_FILE:dbf_child_runner_helper>"
  LIBS dbbackupctl_parts dbbackup_channel dbbackup_tools_common Threads::Threads GTest::gmock
  DEPENDS dbf_child_runner_helper)
