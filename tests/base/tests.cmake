# The shared status and result types.
add_executable(dbf_base_tests ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp)
target_compile_options(dbf_base_tests PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_base_tests PRIVATE dbbackup_base GTest::gtest_main)
gtest_discover_tests(dbf_base_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
