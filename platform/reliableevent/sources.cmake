list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/proxy_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reliable_event_framework.cpp)
list(APPEND PLATFORM_SERVICE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/reliable_event_service.cpp)
