# ASN.1 runtime (BER) and the backup command messages.
list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/asn_buf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ber.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asn_type.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asn_int.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asn_null.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asn_octet_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asn_frame_dbbackup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asn_frame_listing.cpp)
