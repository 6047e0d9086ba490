# The library as other projects get it: installed from this build into a
# scratch prefix, then used from there with find_package, with pkg-config
# and as a part of another build (install_check.sh). Plain build only: a
# consumer of the sanitizer builds would need the sanitizer runtimes too;
# and only with the install rules (DBBACKUP_INSTALL).
if(DBBACKUP_SANITIZE STREQUAL "" AND DBBACKUP_INSTALL)
  # The man pages are checked formatted.
  find_program(DBBACKUP_GROFF groff REQUIRED)
  set(work ${CMAKE_BINARY_DIR}/install-check)
  foreach(step stage headers cmake pkgconfig subproject readme_host runtime)
    add_test(NAME install_${step}
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/install_check.sh ${step} ${CMAKE_BINARY_DIR} ${work}
        ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR})
    set_tests_properties(install_${step} PROPERTIES LABELS install TIMEOUT 300)
    if(step STREQUAL "stage")
      set_tests_properties(install_${step} PROPERTIES FIXTURES_SETUP dbbackup_installed)
    else()
      set_tests_properties(install_${step} PROPERTIES FIXTURES_REQUIRED dbbackup_installed)
    endif()
  endforeach()
endif()
