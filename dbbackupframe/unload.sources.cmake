# What the module does before its code goes away: ends its pollers, bounds
# the clean-environment wait, frees its singletons.
list(APPEND DBBACKUPFRAME_SOURCES ${PROJECT_SOURCE_DIR}/dbbackupframe/detail/ModuleUnload.cpp)
