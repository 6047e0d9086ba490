# The tools' own parts, in-process: argument parsing, version text, hosts
# file, progress display, manifest and verify, the controller's side of the
# function listing.
file(GLOB DBBACKUP_TOOLS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/common/*_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ctl/*_test.cpp)
# The controller's parts that need none of dbbackupctl_parts run in a program
# of their own (ctl/tests.cmake).
list(FILTER DBBACKUP_TOOLS_TEST_SOURCES EXCLUDE REGEX "/ctl/(child_process|db_copy|owned_temp)_test\\.cpp$")
add_executable(dbf_tools_tests ${DBBACKUP_TOOLS_TEST_SOURCES})
target_include_directories(dbf_tools_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(dbf_tools_tests PRIVATE ${DBBACKUP_WARNINGS})
target_compile_definitions(dbf_tools_tests PRIVATE
  DBBACKUP_TEST_PROJECT_VERSION="${PROJECT_VERSION}"
  DBBACKUP_TEST_LIBRARY_SONAME="$<TARGET_SONAME_FILE_NAME:dbbackupframe>")
target_link_libraries(dbf_tools_tests PRIVATE dbbackupctl_parts dbbackup_tools_common GTest::gmock GTest::gtest_main)
gtest_discover_tests(dbf_tools_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The host's function-listing command with the module linked in, dispatched
# the way the control socket dispatches it.
add_executable(dbf_host_listing_tests ${CMAKE_CURRENT_LIST_DIR}/host/func_listing_command_test.cpp
  ${PROJECT_SOURCE_DIR}/tools/host/FuncListing.cpp)
target_include_directories(dbf_host_listing_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(dbf_host_listing_tests PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_host_listing_tests PRIVATE dbbackupframe_static dbbackupctl_parts GTest::gmock
  GTest::gtest_main)
gtest_discover_tests(dbf_host_listing_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The host's rotating trace sink, in-process.
add_executable(dbf_host_trace_tests ${CMAKE_CURRENT_LIST_DIR}/host/rotating_trace_sink_test.cpp
  ${PROJECT_SOURCE_DIR}/tools/host/RotatingTraceSink.cpp)
target_include_directories(dbf_host_trace_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(dbf_host_trace_tests PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_host_trace_tests PRIVATE dbbackup_tools_common dbbackup_platform GTest::gtest_main)
gtest_discover_tests(dbf_host_trace_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The bash completion scripts the programs write at build time (see
# cmake/Package.cmake), completed in a bash that sources them.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME bash_completion COMMAND ${CMAKE_CURRENT_LIST_DIR}/bash_completion_test.sh
    ${PROJECT_BINARY_DIR}/bash-completion ${CMAKE_BINARY_DIR}/bash-completion-test $<TARGET_FILE:dbbackupctl>)
  set_tests_properties(bash_completion PROPERTIES LABELS tools TIMEOUT 60)
endif()

# The systemd units of a nightly backup (contrib/systemd/), checked by
# systemd-analyze when the machine has it.
add_test(NAME systemd_units COMMAND ${CMAKE_CURRENT_LIST_DIR}/systemd_units_test.sh ${PROJECT_SOURCE_DIR}
  $<TARGET_FILE_DIR:dbbackupctl> ${CMAKE_BINARY_DIR}/systemd-units-test)
set_tests_properties(systemd_units PROPERTIES LABELS tools TIMEOUT 60 SKIP_RETURN_CODE 77)

# The backup road in-process (road_test.cpp): the road's own sources, with a
# scripted target and hosts.
target_sources(dbf_tools_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/ctl/BackupRun.cpp
  ${PROJECT_SOURCE_DIR}/tools/ctl/BackupTarget.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/ctl/tests.cmake)
