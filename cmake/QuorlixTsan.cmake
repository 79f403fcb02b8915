# ThreadSanitizer build support: compiles scripts/tsan.supp into every
# executable of the tree as its default suppressions, so that programs the
# tests start with an environment of their own are covered as well.

function(_quorlix_executables dir out)
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  set(_found)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      list(APPEND _found ${_t})
    endif()
  endforeach()
  foreach(_d IN LISTS _subdirs)
    _quorlix_executables("${_d}" _sub)
    list(APPEND _found ${_sub})
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

function(quorlix_tsan_default_suppressions)
  set(_supp "${PROJECT_SOURCE_DIR}/scripts/tsan.supp")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_supp}")
  file(READ "${_supp}" QUORLIX_TSAN_SUPPRESSIONS)
  set(_src "${PROJECT_BINARY_DIR}/tsan_default_suppressions.cpp")
  file(WRITE "${_src}.in"
       "// Generated from scripts/tsan.supp.\n"
       "extern \"C\" const char* __tsan_default_suppressions()\n"
       "{\n    return R\"supp(@QUORLIX_TSAN_SUPPRESSIONS@)supp\";\n}\n")
  configure_file("${_src}.in" "${_src}" @ONLY)
  _quorlix_executables("${PROJECT_SOURCE_DIR}" _exes)
  foreach(_t IN LISTS _exes)
    target_sources(${_t} PRIVATE "${_src}")
  endforeach()
endfunction()
