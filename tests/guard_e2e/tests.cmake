# End-to-end: an application thread under a DBBackupGuard, through the
# shipped shared library, its real "CheckTimeFlag" poller and real 3-second
# wait steps.
add_executable(dbf_guard_e2e ${CMAKE_CURRENT_LIST_DIR}/guard_e2e_test.cpp)
target_compile_options(dbf_guard_e2e PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_guard_e2e PRIVATE dbbackupframe dbbackup_relevt_service GTest::gtest_main)
add_test(NAME guard_e2e COMMAND dbf_guard_e2e)
set_tests_properties(guard_e2e PROPERTIES LABELS e2e TIMEOUT 60)
