# The controller's parts that need no host: the copy of the database, the
# child runner and the control client's check of who listens.
set(DBBACKUP_CTL_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/child_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_copy_test.cpp ${CMAKE_CURRENT_LIST_DIR}/owned_temp_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../channel/control_client_peer_test.cpp)
add_executable(dbf_child_runner_helper ${CMAKE_CURRENT_LIST_DIR}/child_runner_helper.cpp
  ${PROJECT_SOURCE_DIR}/tools/ctl/ChildProcess.cpp)
target_include_directories(dbf_child_runner_helper PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(dbf_child_runner_helper PRIVATE ${DBBACKUP_WARNINGS})
add_executable(dbf_ctl_tests ${DBBACKUP_CTL_TEST_SOURCES} ${PROJECT_SOURCE_DIR}/tools/ctl/DbCopy.cpp
  ${PROJECT_SOURCE_DIR}/tools/ctl/OwnedTemp.cpp
  ${PROJECT_SOURCE_DIR}/tools/ctl/ChildProcess.cpp)
target_include_directories(dbf_ctl_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(dbf_ctl_tests PRIVATE ${DBBACKUP_WARNINGS})
target_compile_definitions(dbf_ctl_tests PRIVATE CHILD_RUNNER_HELPER="$<TARGET_FILE:dbf_child_runner_helper>")
target_link_libraries(dbf_ctl_tests PRIVATE dbbackup_platform dbbackup_channel dbbackup_tools_common Threads::Threads
  GTest::gtest_main)
add_dependencies(dbf_ctl_tests dbf_child_runner_helper)
gtest_discover_tests(dbf_ctl_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
