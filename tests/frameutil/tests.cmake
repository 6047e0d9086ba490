# Database descriptors, connection pools, the user-information record and the
# password wipe. A program of its own: it replaces the global allocation
# functions (FreedBlockWatch.cpp) to look at storage as it is released.
file(GLOB DBBACKUP_FRAMEUTIL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
dbbackup_add_test_executable(dbf_frameutil_tests
  SOURCES ${DBBACKUP_FRAMEUTIL_TEST_SOURCES}
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}
  LIBS dbbackupframe_static
  TIMEOUT 60)
