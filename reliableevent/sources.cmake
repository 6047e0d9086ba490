list(APPEND DBBACKUPFRAME_SOURCES ${PROJECT_SOURCE_DIR}/reliableevent/ReliableEvent.cpp)
list(APPEND DBBACKUPFRAME_PUBLIC_HEADERS reliableevent/ReliableEvent.h)
