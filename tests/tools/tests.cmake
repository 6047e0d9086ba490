# The tools as a whole; their parts' tests are in common/, ctl/ and host/.

# The bash completion scripts the programs write at build time (see
# cmake/Package.cmake), completed in a bash that sources them.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME bash_completion COMMAND ${CMAKE_CURRENT_LIST_DIR}/bash_completion_test.sh
    ${PROJECT_BINARY_DIR}/bash-completion ${CMAKE_BINARY_DIR}/bash-completion-test $<TARGET_FILE:dbbackupctl>)
  set_tests_properties(bash_completion PROPERTIES LABELS tools TIMEOUT 60)
endif()

# The systemd units of a nightly backup (contrib/systemd/), checked by
# systemd-analyze when the machine has it.
add_test(NAME systemd_units COMMAND ${CMAKE_CURRENT_LIST_DIR}/systemd_units_test.sh ${PROJECT_SOURCE_DIR}
  $<TARGET_FILE_DIR:dbbackupctl> ${CMAKE_BINARY_DIR}/systemd-units-test)
set_tests_properties(systemd_units PROPERTIES LABELS tools TIMEOUT 60 SKIP_RETURN_CODE 77)
