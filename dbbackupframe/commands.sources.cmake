# The backup controller's commands: registration, handlers, marker exports.
list(APPEND DBBACKUPFRAME_SOURCES ${PROJECT_SOURCE_DIR}/dbbackupframe/DBBackupCommands.cpp)
