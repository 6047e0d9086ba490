# The stand-ins of the host framework, one folder each (asn, frameutil,
# logtask, ovex, reliableevent), in one program linked as the module's unit
# tests are.
file(GLOB DBBACKUP_PLATFORM_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*/*_test.cpp)
dbbackup_add_test_executable(dbf_platform_tests
  SOURCES ${DBBACKUP_PLATFORM_TEST_SOURCES}
  LIBS ${DBBACKUP_UNIT_TEST_LIBS})
