# The PostgreSQL test server (PgServer.h), for the tests and the benchmarks.
if(NOT TARGET dbbackup_pg_fixture)
  add_library(dbbackup_pg_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/PgServer.cpp)
  target_include_directories(dbbackup_pg_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_options(dbbackup_pg_fixture PRIVATE ${DBBACKUP_WARNINGS})
endif()
