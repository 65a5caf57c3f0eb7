# `cmake --install` lays out the TarvexUpdate package under the prefix:
#   bin/updater.exe
#   include/tarvex_update.h
#   lib/ the library (libtarvex_update.a, or tarvex_update.lib with MSVC)
#   lib/cmake/TarvexUpdate/ the package configuration, its version file,
#       tarvex_update_ship_updater() and tarvex_update_keys()
# A main program that pulls this project in with add_subdirectory or
# FetchContent installs none of it (its installer gets only updater.exe,
# through tarvex_update_ship_updater); TARVEX_UPDATE_INSTALL turns it on.
include(CMakePackageConfigHelpers)
option(TARVEX_UPDATE_INSTALL "Install the TarvexUpdate package (library, header, updater.exe, CMake files)"
       ${PROJECT_IS_TOP_LEVEL})
if(NOT TARVEX_UPDATE_INSTALL)
  return()
endif()

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TarvexUpdate)
install(TARGETS tarvex_update EXPORT TarvexUpdateTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/client/tarvex_update.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(PROGRAMS $<TARGET_FILE:TarvexUpdate::updater> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME updater.exe)
install(EXPORT TarvexUpdateTargets NAMESPACE TarvexUpdate:: DESTINATION ${package_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarvexUpdateConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/TarvexUpdateConfig.cmake INSTALL_DESTINATION ${package_dir}
                              PATH_VARS CMAKE_INSTALL_BINDIR)
# Not architecture-independent: a 64-bit program finding a 32-bit library (or
# the reverse) is told it does not fit, instead of failing to link.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TarvexUpdateConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TarvexUpdateConfig.cmake ${PROJECT_BINARY_DIR}/TarvexUpdateConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/TarvexUpdateShip.cmake ${CMAKE_CURRENT_LIST_DIR}/TarvexUpdateKeys.cmake
              ${CMAKE_CURRENT_LIST_DIR}/TarvexUpdateProbation.cmake
        DESTINATION ${package_dir})
