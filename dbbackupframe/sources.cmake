# Module sources and public headers of the coordination, guard and command
# subsystems: one list per feature file in this folder.
file(GLOB _dbf_lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/dbbackupframe/*.sources.cmake)
foreach(f ${_dbf_lists})
  include(${f})
endforeach()
