# Periodic task of the logging library.
list(APPEND PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogTask.cpp)
