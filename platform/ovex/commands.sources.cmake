# Tasks, command registry and dispatch, process identity.
list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ovex_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ovex_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ovex_proc.cpp)
