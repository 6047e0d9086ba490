# The fuzz targets in the ordinary builds (plain and sanitizer): each is
# linked with a small driver that runs it over its seed corpus, so that every
# seed, and every crash input once added to the corpus, stays a regression
# test. The fuzzing itself is a build of its own (tests/fuzz/CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
foreach(target ${DBBACKUP_FUZZ_TARGETS})
  dbbackup_add_test_executable(dbf_fuzz_replay_${target} HELPER
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp
    LIBS dbbackup_platform dbbackup_channel)
  add_test(NAME fuzz_corpus_${target}
    COMMAND dbf_fuzz_replay_${target} ${CMAKE_CURRENT_LIST_DIR}/corpus/${target})
  set_tests_properties(fuzz_corpus_${target} PROPERTIES TIMEOUT 60)
endforeach()
