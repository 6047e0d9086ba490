# The shared status and result types.
dbbackup_add_test_executable(dbf_base_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp
  LIBS dbbackup_base)
