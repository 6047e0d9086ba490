# Process exit with the poller busy inside the reliable-event service, in
# both orders of first calls: a helper program (linked with the module, as a
# host is) exits while a poll is under way, and the test checks that it ends
# cleanly (under AddressSanitizer in the sanitizer build).
add_executable(dbf_exit_order_helper ${CMAKE_CURRENT_LIST_DIR}/exit_order_helper.cpp)
target_compile_options(dbf_exit_order_helper PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_exit_order_helper PRIVATE dbbackupframe dbbackup_relevt_service Threads::Threads)

add_executable(dbf_exit_order_tests ${CMAKE_CURRENT_LIST_DIR}/exit_order_test.cpp)
target_compile_options(dbf_exit_order_tests PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_exit_order_tests PRIVATE GTest::gtest_main)
target_compile_definitions(dbf_exit_order_tests PRIVATE
  DBBACKUP_EXIT_HELPER="$<TARGET_FILE:dbf_exit_order_helper>")
add_dependencies(dbf_exit_order_tests dbf_exit_order_helper)
gtest_discover_tests(dbf_exit_order_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# A host's other thread unloads the module while the process exits, before
# and during the periodic tasks' exit quiesce.
add_executable(dbf_exit_unload_helper ${CMAKE_CURRENT_LIST_DIR}/exit_unload_helper.cpp)
target_compile_options(dbf_exit_unload_helper PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_exit_unload_helper PRIVATE dbbackup_platform Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(dbf_exit_unload_helper dbbackupframe)
target_compile_definitions(dbf_exit_order_tests PRIVATE
  DBBACKUP_EXIT_UNLOAD_HELPER="$<TARGET_FILE:dbf_exit_unload_helper>"
  DBBACKUP_MODULE="$<TARGET_FILE:dbbackupframe>")
add_dependencies(dbf_exit_order_tests dbf_exit_unload_helper)
