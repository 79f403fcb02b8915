# The build settings every program compiles in (target quorlix_build_config,
# header <quorlix/build_config.h>).
set(QUORLIX_VERSION "100" CACHE STRING "Version of the product this build installs (1 to 999999)")
set(QUORLIX_INSTALL_DIR "/usr/local/quorlix" CACHE PATH "Installation folder the programs use")
set(QUORLIX_ADMIN_GROUP "sudo" CACHE STRING "Group whose members may have updates applied")
# Where Debian 12's packages put their units; an administrator's own units
# and edits go to /etc/systemd/system, which outranks it.
set(QUORLIX_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Folder the systemd unit is installed to")

if(NOT QUORLIX_VERSION MATCHES "^[0-9]+$" OR QUORLIX_VERSION LESS 1 OR QUORLIX_VERSION GREATER 999999)
  message(FATAL_ERROR "QUORLIX_VERSION must be a number from 1 to 999999, not '${QUORLIX_VERSION}'")
endif()
if(NOT QUORLIX_INSTALL_DIR MATCHES "^/" OR QUORLIX_INSTALL_DIR MATCHES "[\"\\\\]")
  message(FATAL_ERROR "QUORLIX_INSTALL_DIR must be an absolute path without quotes or backslashes")
endif()
# Without trailing slashes; "/" alone is refused (the product needs a folder of its own).
string(REGEX REPLACE "/+$" "" QUORLIX_INSTALL_FOLDER "${QUORLIX_INSTALL_DIR}")
if(QUORLIX_INSTALL_FOLDER STREQUAL "")
  message(FATAL_ERROR "QUORLIX_INSTALL_DIR must not be /")
endif()
if(NOT QUORLIX_SYSTEMD_UNIT_DIR MATCHES "^/." OR QUORLIX_SYSTEMD_UNIT_DIR MATCHES "[\"\\\\]")
  message(FATAL_ERROR "QUORLIX_SYSTEMD_UNIT_DIR must be an absolute path without quotes or backslashes")
endif()
string(REGEX REPLACE "/+$" "" QUORLIX_SYSTEMD_UNIT_FOLDER "${QUORLIX_SYSTEMD_UNIT_DIR}")
if(NOT QUORLIX_ADMIN_GROUP MATCHES "^[a-z_][a-z0-9_-]*$")
  message(FATAL_ERROR "QUORLIX_ADMIN_GROUP must be a group name, not '${QUORLIX_ADMIN_GROUP}'")
endif()
# The root daemons' state that outlives a reboot (systemd's StateDirectory=
# of the unit: the users the bootstrap serves, refused again at boot).
set(QUORLIX_STATE_FOLDER "/var/lib/quorlix")
math(EXPR QUORLIX_VERSION_NUMBER "${QUORLIX_VERSION}")  # drops leading zeros
string(LENGTH "${QUORLIX_VERSION_NUMBER}" _len)
set(QUORLIX_VERSION_TEXT "${QUORLIX_VERSION_NUMBER}")
while(_len LESS 6)
  set(QUORLIX_VERSION_TEXT "0${QUORLIX_VERSION_TEXT}")
  math(EXPR _len "${_len} + 1")
endwhile()

configure_file("${CMAKE_CURRENT_LIST_DIR}/build_config.h.in"
               "${CMAKE_BINARY_DIR}/generated/include/quorlix/build_config.h" @ONLY)

add_library(quorlix_build_config INTERFACE)
target_include_directories(quorlix_build_config INTERFACE "${CMAKE_BINARY_DIR}/generated/include")
