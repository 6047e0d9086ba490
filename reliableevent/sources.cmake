list(APPEND DBBACKUPFRAME_SOURCES
  ${PROJECT_SOURCE_DIR}/reliableevent/ReliableEvent.cpp)
