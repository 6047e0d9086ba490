# Loading and unloading the shipped module the way a host does, in a process
# that links only the platform library. The module's path is the first
# argument of the test program.
add_executable(dbf_module_load_tests ${CMAKE_CURRENT_LIST_DIR}/shipped/module_load_test.cpp)
target_compile_options(dbf_module_load_tests PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_module_load_tests PRIVATE dbbackup_platform GTest::gtest ${CMAKE_DL_LIBS})
add_dependencies(dbf_module_load_tests dbbackupframe)
gtest_discover_tests(dbf_module_load_tests
  EXTRA_ARGS $<TARGET_FILE:dbbackupframe>
  DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# End-to-end: an application thread under a DBBackupGuard, through the
# shipped shared library, its real "CheckTimeFlag" poller and real 3-second
# wait steps.
add_executable(dbf_guard_e2e ${CMAKE_CURRENT_LIST_DIR}/shipped/guard_e2e_test.cpp)
target_compile_options(dbf_guard_e2e PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_guard_e2e PRIVATE dbbackupframe dbbackup_relevt_service GTest::gtest_main)
add_test(NAME guard_e2e COMMAND dbf_guard_e2e)
set_tests_properties(guard_e2e PROPERTIES LABELS e2e TIMEOUT 60)
