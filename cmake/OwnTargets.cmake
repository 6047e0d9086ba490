# dbbackup_own_targets(<dir>): gives every target defined in <dir> and the
# folders below it this project's source root as its first include
# directory.
#
# Our sources include each other as "platform/...", "frameutil/..." and so
# on through the include path. A parent project that builds this one with
# add_subdirectory passes its own include directories down
# (include_directories() before the call); one of them holding a platform/ or
# frameutil/ folder of its own would stand in for ours. BEFORE puts our root
# ahead of everything a target inherits from its directory, so no parent can
# shadow our headers. Called once, at the end of the top-level list, so that
# every target is covered, also the ones added later.
function(dbbackup_own_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_include_directories(${target} BEFORE PRIVATE ${PROJECT_SOURCE_DIR})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    dbbackup_own_targets(${subdir})
  endforeach()
endfunction()
