# Loading and unloading the shipped module the way a host does, in a process
# that links only the platform library. The module's path is the first
# argument of the test program.
add_executable(dbf_module_load_tests ${CMAKE_CURRENT_LIST_DIR}/module_load_test.cpp)
target_compile_options(dbf_module_load_tests PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_module_load_tests PRIVATE dbbackup_platform GTest::gtest ${CMAKE_DL_LIBS})
add_dependencies(dbf_module_load_tests dbbackupframe)
gtest_discover_tests(dbf_module_load_tests
  EXTRA_ARGS $<TARGET_FILE:dbbackupframe>
  DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
