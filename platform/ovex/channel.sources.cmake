# Control channel: frame format, server and client over a Unix domain socket.
list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ovex_control_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ovex_control_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ovex_control_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ovex_control_client.cpp)
