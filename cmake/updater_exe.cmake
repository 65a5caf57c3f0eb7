# Where this build's updater.exe comes from; it is the program TarvexUpdate::updater
# names, as in an installed package. updater.exe is always a 32-bit x86 program:
# one program serves 32- and 64-bit main programs alike (Windows runs x86 code on
# x64 and ARM64), and its 24 KiB budget holds for x86 only.
#   - TARVEX_UPDATER_EXE names a prebuilt updater.exe: it is shipped as it is.
#   - A 32-bit build builds it here, from src/updater.
#   - Any other build (64-bit) builds src/updater again for x86, as an external
#     project of the same sources: with a Visual Studio generator for the Win32
#     platform, otherwise with the toolchain file TARVEX_UPDATER_X86_TOOLCHAIN
#     (by default the MinGW-w64 i686 one where the build cross-compiles with
#     MinGW-w64). It is always the size-optimised release build.
set(TARVEX_UPDATER_EXE "" CACHE FILEPATH "A prebuilt 32-bit updater.exe to ship instead of building one")

if(TARVEX_UPDATER_EXE)
  if(NOT EXISTS ${TARVEX_UPDATER_EXE})
    message(FATAL_ERROR "TARVEX_UPDATER_EXE: no file ${TARVEX_UPDATER_EXE}")
  endif()
  add_executable(TarvexUpdate::updater IMPORTED GLOBAL)
  set_target_properties(TarvexUpdate::updater PROPERTIES IMPORTED_LOCATION ${TARVEX_UPDATER_EXE})
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  enable_language(RC)
  add_subdirectory(${PROJECT_SOURCE_DIR}/src/updater ${PROJECT_BINARY_DIR}/src/updater)
  add_executable(TarvexUpdate::updater ALIAS tarvex_updater)
  return()
endif()

set(how_x86)
set(x86_toolchain)
if(CMAKE_GENERATOR MATCHES "^Visual Studio")
  list(APPEND how_x86 CMAKE_GENERATOR ${CMAKE_GENERATOR} CMAKE_GENERATOR_PLATFORM Win32)
  if(CMAKE_GENERATOR_TOOLSET)
    list(APPEND how_x86 CMAKE_GENERATOR_TOOLSET ${CMAKE_GENERATOR_TOOLSET})
  endif()
else()
  set(default_toolchain "")
  if(CMAKE_CROSSCOMPILING AND MINGW)
    set(default_toolchain ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-i686.cmake)
  endif()
  set(TARVEX_UPDATER_X86_TOOLCHAIN ${default_toolchain} CACHE FILEPATH
      "Toolchain file that builds 32-bit x86 Windows programs, for updater.exe beside a 64-bit build")
  if(NOT TARVEX_UPDATER_X86_TOOLCHAIN)
    message(FATAL_ERROR "updater.exe is a 32-bit x86 program, and this build (${CMAKE_GENERATOR}, "
                        "${CMAKE_CXX_COMPILER_ID}) cannot tell how to build one. Set TARVEX_UPDATER_X86_TOOLCHAIN "
                        "to a toolchain file for x86 Windows, or TARVEX_UPDATER_EXE to a prebuilt updater.exe "
                        "(for instance from a build of src/updater with -A Win32).")
  endif()
  set(x86_toolchain -DCMAKE_TOOLCHAIN_FILE=${TARVEX_UPDATER_X86_TOOLCHAIN})
endif()

get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(multi_config)
  list(APPEND how_x86 BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --config MinSizeRel)
endif()

include(ExternalProject)
ExternalProject_Add(tarvex_updater_x86
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/src/updater
  PREFIX ${PROJECT_BINARY_DIR}/updater-x86
  BINARY_DIR ${PROJECT_BINARY_DIR}/updater-x86/build
  ${how_x86}
  CMAKE_ARGS ${x86_toolchain} -DCMAKE_BUILD_TYPE=MinSizeRel -DTARVEX_UPDATER_OUTPUT_DIR=${PROJECT_BINARY_DIR}
             -DTARVEX_UPDATE_WARNINGS_AS_ERRORS=${TARVEX_UPDATE_WARNINGS_AS_ERRORS}
  # Built each time, so a change in src/ reaches updater.exe (the inner build finds nothing to do otherwise).
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${PROJECT_BINARY_DIR}/updater.exe
  INSTALL_COMMAND "")
add_executable(TarvexUpdate::updater IMPORTED GLOBAL)
set_target_properties(TarvexUpdate::updater PROPERTIES IMPORTED_LOCATION ${PROJECT_BINARY_DIR}/updater.exe)
add_dependencies(TarvexUpdate::updater tarvex_updater_x86)
