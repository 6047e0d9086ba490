# dbbackup_add_test_executable(<name>
#     SOURCES <file>...              the program's sources
#     [LIBS <target>...]             linked privately, besides GoogleTest
#     [DEFINITIONS <definition>...]  compile definitions
#     [INCLUDES <dir>...]            include directories besides tests/
#     [DEPENDS <target>...]          built before the program (programs it runs)
#     [LINK_OPTIONS <option>...]
#     [OWN_MAIN]                     the program has its own main (links gtest, not gtest_main)
#     [HELPER]                       not a GoogleTest program: a program a test runs,
#                                    or one run by add_test; neither gtest nor discovery
#     [NO_DISCOVERY]                 a GoogleTest program whose tests are added by the
#                                    caller (dbbackup_discover_tests or add_test)
#     [LABELS <label>...] [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value>]
#     [TEST_SUFFIX <suffix>] [EXTRA_ARGS <arg>...])
#
# Every test program of the project is made here, with the same settings: the
# project's warnings, tests/ on the include path (so "support/..." names the
# shared test support), and each GoogleTest test a ctest test of its own
# (gtest_discover_tests), so that each runs in a process of its own and
# singletons start fresh. TIMEOUT defaults to 120 seconds.
# dbbackup_check_every_test_is_built (at the end) refuses a *_test.cpp that
# no program built here takes.
include_guard(GLOBAL)
include(GoogleTest)

# The discovery half of dbbackup_add_test_executable, for a program whose
# tests are discovered more than once (under different environments).
function(dbbackup_discover_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;TEST_SUFFIX" "LABELS;ENVIRONMENT;EXTRA_ARGS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dbbackup_discover_tests(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  set(discovery DISCOVERY_TIMEOUT 60)
  if(arg_TEST_SUFFIX)
    list(APPEND discovery TEST_SUFFIX ${arg_TEST_SUFFIX})
  endif()
  if(arg_EXTRA_ARGS)
    list(APPEND discovery EXTRA_ARGS ${arg_EXTRA_ARGS})
  endif()
  set(properties TIMEOUT ${arg_TIMEOUT})
  if(arg_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT ${arg_ENVIRONMENT})
  endif()
  # gtest_discover_tests hands PROPERTIES on as one flat list, so a property
  # of more than one value (LABELS e2e pg) would keep only its first and
  # swallow the properties after it. The labels are set once the tests are
  # known instead, from the list of their names that discovery leaves.
  if(arg_LABELS)
    string(MAKE_C_IDENTIFIER "${name}${arg_TEST_SUFFIX}" id)
    list(APPEND discovery TEST_LIST ${id}_TESTS)
  endif()
  gtest_discover_tests(${name} ${discovery} PROPERTIES ${properties})
  if(arg_LABELS)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${id}_labels.cmake)
    file(WRITE ${script} "if(${id}_TESTS)\n  set_tests_properties(\${${id}_TESTS} PROPERTIES LABELS \"${arg_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

function(dbbackup_add_test_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OWN_MAIN;HELPER;NO_DISCOVERY" "TIMEOUT;TEST_SUFFIX"
    "SOURCES;LIBS;DEFINITIONS;INCLUDES;DEPENDS;LINK_OPTIONS;LABELS;ENVIRONMENT;EXTRA_ARGS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dbbackup_add_test_executable(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "dbbackup_add_test_executable(${name}): no SOURCES")
  endif()
  add_executable(${name} ${arg_SOURCES})
  set_property(GLOBAL APPEND PROPERTY DBBACKUP_BUILT_TEST_SOURCES ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${arg_INCLUDES})
  target_compile_options(${name} PRIVATE ${DBBACKUP_WARNINGS})
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_LINK_OPTIONS)
    target_link_options(${name} PRIVATE ${arg_LINK_OPTIONS})
  endif()
  if(arg_HELPER)
    set(gtest "")
  elseif(arg_OWN_MAIN)
    set(gtest GTest::gtest)
  else()
    set(gtest GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LIBS} ${gtest})
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  if(arg_HELPER OR arg_NO_DISCOVERY)
    return()
  endif()
  set(discovery)
  foreach(key TIMEOUT TEST_SUFFIX LABELS ENVIRONMENT EXTRA_ARGS)
    if(arg_${key})
      list(APPEND discovery ${key} ${arg_${key}})
    endif()
  endforeach()
  dbbackup_discover_tests(${name} ${discovery})
endfunction()

# Stops the configuration when a *_test.cpp under `dir` is in no test
# program: a test file left in a folder whose tests.cmake does not build it
# (or in a folder that no longer has one) would otherwise never run.
function(dbbackup_check_every_test_is_built dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  get_property(built GLOBAL PROPERTY DBBACKUP_BUILT_TEST_SOURCES)
  set(absolute)
  foreach(f ${built})
    get_filename_component(f ${f} ABSOLUTE)
    list(APPEND absolute ${f})
  endforeach()
  set(orphans)
  foreach(f ${all})
    if(NOT f IN_LIST absolute)
      file(RELATIVE_PATH f ${PROJECT_SOURCE_DIR} ${f})
      list(APPEND orphans ${f})
    endif()
  endforeach()
  if(orphans)
    list(JOIN orphans "\n  " text)
    message(FATAL_ERROR "test sources that no test program builds:\n  ${text}\n"
      "Put a test in the folder under tests/ named like the folder it tests (tests/README.md).")
  endif()
endfunction()
