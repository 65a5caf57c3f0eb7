# tarvex_update_ship_updater(<target> [DESTINATION <dir>] [COMPONENT <component>])
#
# Ships updater.exe beside the program <target> builds, where
# tarvex_update::start_updater() looks for it (the folder of the running
# program): copied beside <target>'s output at every build of <target>, and
# installed by install(PROGRAMS) into DESTINATION, the folder <target>'s own
# install() puts its program in (by default CMAKE_INSTALL_BINDIR, or bin).
# Part of the TarvexUpdate package and of this project's own build alike.
function(tarvex_update_ship_updater target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;COMPONENT" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarvex_update_ship_updater: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "tarvex_update_ship_updater: no target ${target}")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    # start_updater() looks beside the process's program, not beside a DLL.
    message(FATAL_ERROR "tarvex_update_ship_updater: ${target} is a ${type}, not the program itself")
  endif()
  if(NOT arg_DESTINATION)
    set(arg_DESTINATION bin)
    if(CMAKE_INSTALL_BINDIR)
      set(arg_DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endif()

  # A step of its own that every build of the target runs, rather than a
  # POST_BUILD command: that runs only when the program is linked again, and
  # would leave an older updater.exe beside a program that did not change.
  set(ship tarvex_update_ship_${target})
  add_custom_target(${ship}
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:TarvexUpdate::updater>
            $<TARGET_FILE_DIR:${target}>/updater.exe
    VERBATIM)
  add_dependencies(${ship} TarvexUpdate::updater)
  add_dependencies(${target} ${ship})

  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  install(PROGRAMS $<TARGET_FILE:TarvexUpdate::updater> DESTINATION ${arg_DESTINATION} RENAME updater.exe
          ${component})
endfunction()
