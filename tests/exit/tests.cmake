# Process exit with the poller busy inside the reliable-event service, in
# both orders of first calls: a helper program (linked with the module, as a
# host is) exits while a poll is under way, and the test checks that it ends
# cleanly (under AddressSanitizer in the sanitizer build).
dbbackup_add_test_executable(dbf_exit_order_helper HELPER
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exit_order_helper.cpp
  LIBS dbbackupframe dbbackup_relevt_service Threads::Threads)

# A host's other thread unloads the module while the process exits, before
# and during the periodic tasks' exit quiesce.
dbbackup_add_test_executable(dbf_exit_unload_helper HELPER
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exit_unload_helper.cpp
  LIBS dbbackup_platform Threads::Threads ${CMAKE_DL_LIBS}
  DEPENDS dbbackupframe)

dbbackup_add_test_executable(dbf_exit_order_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exit_order_test.cpp
  DEFINITIONS DBBACKUP_EXIT_HELPER="$<TARGET_FILE:dbf_exit_order_helper>"
    DBBACKUP_EXIT_UNLOAD_HELPER="$<TARGET_FILE:dbf_exit_unload_helper>"
    DBBACKUP_MODULE="$<TARGET_FILE:dbbackupframe>"
  DEPENDS dbf_exit_order_helper dbf_exit_unload_helper)
