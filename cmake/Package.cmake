# What other projects get from this one: the targets under the names they
# link (in this build for add_subdirectory and FetchContent, and installed
# for find_package), the CMake package and pkg-config files, the programs
# with a man page each. Install rules only with DBBACKUP_INSTALL (on when
# this project is built on its own), man pages only with the programs.
#
#   dbbackupframe::dbbackupframe   the module (libdbbackupframe.so)
#   dbbackupframe::platform        the host framework stand-ins (libdbbackup_platform.so);
#                                  comes with the module, alone for a program
#                                  that only talks to hosts (like dbbackupctl)
#   dbbackupframe::channel         the control channel (libdbbackup_channel.so):
#                                  a host serves it, the controller calls hosts
#                                  through it
#   dbbackupframe::base            Status and Result, the error types the channel and the tools share (headers only)
#   dbbackupframe::relevt_service  the host's reliable-event service
#                                  (libdbbackup_relevt_service.a), beside the module
include(CMakePackageConfigHelpers)

set_target_properties(dbbackup_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(dbbackup_relevt_service PROPERTIES EXPORT_NAME relevt_service)
set_target_properties(dbbackup_channel PROPERTIES EXPORT_NAME channel)
add_library(dbbackupframe::dbbackupframe ALIAS dbbackupframe)
add_library(dbbackupframe::platform ALIAS dbbackup_platform)
add_library(dbbackupframe::relevt_service ALIAS dbbackup_relevt_service)
add_library(dbbackupframe::channel ALIAS dbbackup_channel)
# The service derives from a class whose bodies the module carries. Inside
# this build the unit tests link it beside the static variant of the module,
# so only the installed target names the module it needs.
set_property(TARGET dbbackup_relevt_service APPEND PROPERTY
  INTERFACE_LINK_LIBRARIES $<INSTALL_INTERFACE:dbbackupframe::dbbackupframe>)

# Headers are installed under <includedir>/dbbackupframe/ in the layout of
# this tree and include each other by paths relative to themselves, so a
# consumer's own platform/, frameutil/ or reliableevent/ folder can never
# stand in for ours. Consumers write <dbbackupframe/platform/...>; the same
# spelling works in this build through a link to the source tree.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/include)
file(CREATE_LINK ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/include/dbbackupframe SYMBOLIC)
target_include_directories(dbbackup_platform INTERFACE $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
target_include_directories(dbbackup_channel INTERFACE $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
# The version header, written here, is found under the same spelling:
# <dbbackupframe/dbbackupframe/Version.h>.
set(DBBACKUP_VERSION_HEADER ${PROJECT_BINARY_DIR}/generated-include/dbbackupframe/dbbackupframe/Version.h)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in ${DBBACKUP_VERSION_HEADER} @ONLY)
target_include_directories(dbbackup_platform INTERFACE $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated-include>)

if(DBBACKUP_INSTALL)
  # Installed, the libraries find each other and the programs find the
  # libraries relative to where they are: any prefix works without
  # LD_LIBRARY_PATH.
  file(RELATIVE_PATH DBBACKUP_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(dbbackupframe dbbackup_platform dbbackup_channel PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(DBBACKUP_BUILD_TOOLS)
    set_target_properties(dbbackup-host dbbackupctl PROPERTIES INSTALL_RPATH "$ORIGIN/${DBBACKUP_BIN_TO_LIB}")
    install(TARGETS dbbackup-host dbbackupctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()

  install(FILES ${DBBACKUP_VERSION_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dbbackupframe/dbbackupframe)

  # The CMake package: find_package(dbbackupframe 1 CONFIG).
  set(DBBACKUP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dbbackupframe)
  install(EXPORT dbbackupframeTargets NAMESPACE dbbackupframe:: DESTINATION ${DBBACKUP_CMAKE_DIR}
    FILE dbbackupframeTargets.cmake)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/dbbackupframeConfig.cmake.in
    ${PROJECT_BINARY_DIR}/dbbackupframeConfig.cmake INSTALL_DESTINATION ${DBBACKUP_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/dbbackupframeConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/dbbackupframeConfig.cmake ${PROJECT_BINARY_DIR}/dbbackupframeConfigVersion.cmake
    DESTINATION ${DBBACKUP_CMAKE_DIR})

  # The pkg-config files, one per target. They are written when installing,
  # so that the prefix given to `cmake --install --prefix` is the one they name.
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(DBBACKUP_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(DBBACKUP_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  foreach(pc dbbackupframe dbbackupframe-platform dbbackupframe-relevt-service dbbackupframe-channel)
    install(CODE "
      set(DBBACKUP_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
      set(DBBACKUP_PC_LIBDIR [=[${DBBACKUP_PC_LIBDIR}]=])
      set(DBBACKUP_PC_INCLUDEDIR [=[${DBBACKUP_PC_INCLUDEDIR}]=])
      set(PROJECT_VERSION \"${PROJECT_VERSION}\")
      configure_file(\"${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc\" @ONLY)")
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endforeach()
endif()

# Man pages, written at build time from the programs' own --help output and
# each listed command's `COMMAND --help` (HelpToMan.cmake), so that the page
# says what the program says. A program built for another machine cannot be
# asked: then there are no man pages.
if(DBBACKUP_BUILD_TOOLS AND NOT CMAKE_CROSSCOMPILING)
  set(DBBACKUP_MAN_DIR ${PROJECT_BINARY_DIR}/man)
  # dbbackup_man_page(<program> <summary> <command>...)
  function(dbbackup_man_page program summary)
    string(REPLACE ";" "," commands "${ARGN}")
    set(page ${DBBACKUP_MAN_DIR}/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program} "-DSUMMARY=${summary}"
        "-DCOMMANDS=${commands}" "-DSEE_ALSO=${DBBACKUP_MAN_SEE_ALSO}" -DPACKAGE_VERSION=${PROJECT_VERSION}
        -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/HelpToMan.cmake
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/HelpToMan.cmake
      COMMENT "Writing the man page of ${program} from its help" VERBATIM)
    add_custom_target(${program}_man ALL DEPENDS ${page})
    if(DBBACKUP_INSTALL)
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endfunction()
  set(DBBACKUP_MAN_SEE_ALSO "dbbackupctl(1)")
  dbbackup_man_page(dbbackup-host "example server process that takes part in coordinated database backups")
  set(DBBACKUP_MAN_SEE_ALSO "dbbackup-host(1)")
  dbbackup_man_page(dbbackupctl "controller of coordinated database backups"
    backup status verify announce clear clean-env cancel list forget)
endif()

# Bash completion scripts, written at build time by each program from its
# command table (--bash-completion), the one that makes its help and man
# page; installed where bash-completion looks for them on demand.
if(DBBACKUP_BUILD_TOOLS AND NOT CMAKE_CROSSCOMPILING)
  set(DBBACKUP_COMPLETION_DIR ${PROJECT_BINARY_DIR}/bash-completion)
  foreach(program dbbackup-host dbbackupctl)
    set(script ${DBBACKUP_COMPLETION_DIR}/${program})
    add_custom_command(OUTPUT ${script}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DOUTPUT=${script}
        -P ${PROJECT_SOURCE_DIR}/cmake/BashCompletion.cmake
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/BashCompletion.cmake
      COMMENT "Writing the bash completion of ${program}" VERBATIM)
    add_custom_target(${program}_completion ALL DEPENDS ${script})
    if(DBBACKUP_INSTALL)
      install(FILES ${script} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
    endif()
  endforeach()
endif()

# The systemd units of a nightly backup (contrib/systemd/), with the
# programs' installed path, under the documentation directory: an example
# to copy into /etc/systemd/system, not enabled by installing.
# The service is written when installing, so that it names the programs
# under the prefix given to `cmake --install --prefix`.
if(DBBACKUP_BUILD_TOOLS AND DBBACKUP_INSTALL)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(DBBACKUP_UNIT_BINDIR_CODE "${CMAKE_INSTALL_BINDIR}")
  else()
    set(DBBACKUP_UNIT_BINDIR_CODE "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  endif()
  install(CODE "
    set(DBBACKUP_UNIT_BINDIR \"${DBBACKUP_UNIT_BINDIR_CODE}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/contrib/systemd/dbbackup-nightly.service.in\"
      \"${PROJECT_BINARY_DIR}/contrib/systemd/dbbackup-nightly.service\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/contrib/systemd/dbbackup-nightly.service
    ${PROJECT_SOURCE_DIR}/contrib/systemd/dbbackup-nightly.timer
    ${PROJECT_SOURCE_DIR}/contrib/systemd/dbbackup.default
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/systemd)
endif()
