# tarvex_update_probation(<target> <seconds>)
#
# Puts the release built as <target> on probation when the updater installs
# it: the RCDATA resource TARVEX_UPDATE_PROBATION holding <seconds>, the time
# the updater watches the new program's first start for. Within it the program
# calls tarvex_update::confirm_update() once it works; a program that crashes,
# fails to load or calls reject_update() first is replaced by the previous one
# again. <seconds> is a whole number from 1 to 600 written without a sign or
# leading zeros; anything else stops the configuration naming the target and
# the value, since the updater reads any other resource as no probation at all.
# The digits alone are written to <target>_update_probation.txt in the calling
# directory's binary folder, and the generated resource script holds the one line
#   TARVEX_UPDATE_PROBATION RCDATA "<that file>"
# CMake enables the resource compiler (the RC language) by itself for Windows targets.
#
# Part of the TarvexUpdate package: defined after find_package(TarvexUpdate) or
# once this project is added with add_subdirectory or FetchContent.
function(tarvex_update_probation target seconds)
  string(LENGTH "${seconds}" digits)
  if(NOT seconds MATCHES "^[1-9][0-9]*$" OR digits GREATER 3 OR seconds GREATER 600)
    message(FATAL_ERROR "tarvex_update_probation: ${target}: \"${seconds}\" is not a number of seconds from 1 to "
                        "600 (digits alone, no sign, no leading zero)")
  endif()
  # No line end after the digits: the updater takes digits alone (or ended by one NUL).
  set(value "${CMAKE_CURRENT_BINARY_DIR}/${target}_update_probation.txt")
  file(CONFIGURE OUTPUT "${value}" CONTENT "${seconds}")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_update_probation.rc")
  file(CONFIGURE OUTPUT "${script}" CONTENT "TARVEX_UPDATE_PROBATION RCDATA \"@value@\"\n" @ONLY)
  if(NOT CMAKE_RC_COMPILER_LOADED)
    message(FATAL_ERROR "tarvex_update_probation: no resource compiler (the RC language) for ${target}")
  endif()
  target_sources(${target} PRIVATE "${script}")
  # The resource compiler reads the file itself: tell the build it depends on it.
  set_property(SOURCE "${script}" APPEND PROPERTY OBJECT_DEPENDS "${value}")
endfunction()
