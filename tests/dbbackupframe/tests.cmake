# The module's own parts, against its static variant so that internal seams
# are reachable: the coordination state, the guard frame, the poller, the
# scoped guard, the clean-environment commands, the prompt wake and the
# faults of the clock and the trace file. Operator new is replaced here
# (support/AllocFailure.cpp), for the paths that handle memory running out.
file(GLOB DBBACKUP_MODULE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
dbbackup_add_test_executable(dbf_dbbackupframe_tests
  SOURCES ${DBBACKUP_MODULE_TEST_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/../support/AllocFailure.cpp
  LIBS ${DBBACKUP_UNIT_TEST_LIBS})

# The shipped module (shipped/), as a host gets it.
# Loading and unloading it the way a host does, in a process that links only
# the platform library. The module's path is the first argument of the test
# program.
dbbackup_add_test_executable(dbf_module_load_tests OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shipped/module_load_test.cpp
  LIBS dbbackup_platform ${CMAKE_DL_LIBS}
  DEPENDS dbbackupframe
  EXTRA_ARGS $<TARGET_FILE:dbbackupframe>)

# End-to-end: an application thread under a DBBackupGuard, through the
# shipped shared library, its real "CheckTimeFlag" poller and real 3-second
# wait steps. One test for the whole program.
dbbackup_add_test_executable(dbf_guard_e2e NO_DISCOVERY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shipped/guard_e2e_test.cpp
  LIBS dbbackupframe dbbackup_relevt_service)
add_test(NAME guard_e2e COMMAND dbf_guard_e2e)
set_tests_properties(guard_e2e PROPERTIES LABELS e2e TIMEOUT 60)
