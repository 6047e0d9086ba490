# The control channel: frames, addresses, the server and the client over a
# Unix domain socket and over TCP with mutual TLS, and the client's check of
# who listens.
file(GLOB DBBACKUP_CHANNEL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
dbbackup_add_test_executable(dbf_channel_tests
  SOURCES ${DBBACKUP_CHANNEL_TEST_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/../support/TestPki.cpp
  LIBS ${DBBACKUP_UNIT_TEST_LIBS})
