# Control channel: frame format, addresses, server and client over a Unix
# domain socket or TCP with mutual TLS (OpenSSL).
list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ovex_control_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ovex_control_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ovex_control_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ovex_control_tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ovex_control_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ovex_control_client.cpp)
