# Database descriptors, connection pools, the user-information record and the
# password wipe. A program of its own: it replaces the global allocation
# functions (FreedBlockWatch.cpp) to look at storage as it is released.
file(GLOB DBBACKUP_FRAMEUTIL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(dbf_frameutil_tests ${DBBACKUP_FRAMEUTIL_TEST_SOURCES})
target_include_directories(dbf_frameutil_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(dbf_frameutil_tests PRIVATE ${DBBACKUP_WARNINGS})
target_link_libraries(dbf_frameutil_tests PRIVATE dbbackupframe_static GTest::gtest_main)
gtest_discover_tests(dbf_frameutil_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
