# Task and command framework. Each feature adds its own list file here.
list(APPEND PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ovex_exit.cpp)
file(GLOB _ovex_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.sources.cmake)
foreach(f ${_ovex_lists})
  include(${f})
endforeach()
