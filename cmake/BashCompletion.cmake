# Writes a program's bash completion script from `PROGRAM --bash-completion`.
#
#   cmake -DPROGRAM=<path> -DOUTPUT=<file> -P BashCompletion.cmake
foreach(var PROGRAM OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BashCompletion.cmake: ${var} is not set")
  endif()
endforeach()
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${PROGRAM} --bash-completion
  OUTPUT_FILE ${OUTPUT}.part ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "${PROGRAM} --bash-completion exited with ${rc}, not 0:\n${err}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
