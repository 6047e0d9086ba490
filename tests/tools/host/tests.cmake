# The host's function-listing command with the module linked in, dispatched
# the way the control socket dispatches it.
dbbackup_add_test_executable(dbf_host_listing_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/func_listing_command_test.cpp ${PROJECT_SOURCE_DIR}/tools/host/FuncListing.cpp
  LIBS dbbackupframe_static dbbackupctl_parts GTest::gmock)

# The host's rotating trace sink, in-process.
dbbackup_add_test_executable(dbf_host_trace_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rotating_trace_sink_test.cpp ${PROJECT_SOURCE_DIR}/tools/host/RotatingTraceSink.cpp
  LIBS dbbackup_tools_common dbbackup_platform)
