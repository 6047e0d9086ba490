list(APPEND DBBACKUPFRAME_SOURCES ${PROJECT_SOURCE_DIR}/dbbackupframe/detail/WaitStep.cpp)
