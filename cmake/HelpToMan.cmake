# Writes a section 1 man page from what a program prints for --help.
#
#   cmake -DPROGRAM=<path> -DNAME=<name> -DSUMMARY=<one line> [-DCOMMANDS=a,b,...]
#         [-DSEE_ALSO=<page(1)>,...] -DPACKAGE_VERSION=<v> -DOUTPUT=<file.1> -P HelpToMan.cmake
#
# The program's help becomes the DESCRIPTION, as printed (no fill, no
# reflow), so the page cannot say more or less than the program. Each
# command's `PROGRAM COMMAND --help` gets a subsection under COMMANDS when it
# says something else than the program's help.
foreach(var PROGRAM NAME SUMMARY PACKAGE_VERSION OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "HelpToMan.cmake: ${var} is not set")
  endif()
endforeach()

# help_of(<out> <args>...): stdout of PROGRAM <args>; it must exit 0.
function(help_of out)
  execute_process(COMMAND ${PROGRAM} ${ARGN}
    OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${NAME} ${shown} exited with ${rc}, not 0:\n${err}")
  endif()
  if(text STREQUAL "")
    message(FATAL_ERROR "${NAME} ${ARGN} printed no help on stdout")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# roff_text(<out> <text>): text that troff prints as it is, in no-fill mode.
function(roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  # A line that begins with . or ' would be a request; \& in front makes it text.
  set(text "\n${text}")
  string(REPLACE "\n." "\n\\&." text "${text}")
  string(REPLACE "\n'" "\n\\&'" text "${text}")
  string(REGEX REPLACE "^\n" "" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

help_of(main_help --help)
string(TOUPPER "${NAME}" title)
roff_text(description "${main_help}")
string(REPLACE "-" "\\-" name_roff "${NAME}")
string(REPLACE "-" "\\-" summary_roff "${SUMMARY}")
set(page ".\\\" Written by HelpToMan.cmake from the output of `${NAME} --help`; edit the program's help, not this file.\n")
string(APPEND page ".TH ${title} 1 \"\" \"dbbackupframe ${PACKAGE_VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\n${name_roff} \\- ${summary_roff}\n")
string(APPEND page ".SH DESCRIPTION\n${description}")

set(command_sections "")
if(DEFINED COMMANDS AND NOT COMMANDS STREQUAL "")
  string(REPLACE "," ";" COMMANDS "${COMMANDS}")
  foreach(command ${COMMANDS})
    help_of(command_help ${command} --help)
    if(NOT command_help STREQUAL main_help)
      roff_text(text "${command_help}")
      string(REPLACE "-" "\\-" command_roff "${command}")
      string(APPEND command_sections ".SS ${command_roff}\n${text}")
    endif()
  endforeach()
endif()
if(NOT command_sections STREQUAL "")
  string(APPEND page ".SH COMMANDS\n${command_sections}")
endif()

if(DEFINED SEE_ALSO AND NOT SEE_ALSO STREQUAL "")
  string(REPLACE "," ", " see_also "${SEE_ALSO}")
  string(REPLACE "-" "\\-" see_also "${see_also}")
  string(APPEND page ".SH SEE ALSO\n${see_also}\n")
endif()

file(WRITE ${OUTPUT}.tmp "${page}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
