# The reliable-event class bodies: copies, default bodies and the dispatch
# from ReceiveEvent to OnReliableEvent.
file(GLOB DBBACKUP_RELIABLEEVENT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
dbbackup_add_test_executable(dbf_reliableevent_tests
  SOURCES ${DBBACKUP_RELIABLEEVENT_TEST_SOURCES}
  LIBS ${DBBACKUP_UNIT_TEST_LIBS})
