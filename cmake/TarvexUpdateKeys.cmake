# tarvex_update_keys(<target> <file>)
#
# Embeds <file> in <target> as the RCDATA resource TARVEX_UPDATE_KEYS: the
# further signer keys an installation of this program accepts for its updates,
# besides the key that signed it. The file is ASCII text, one key a line, each
# the 64 hexadecimal digits that
#   openssl x509 -in cert.pem -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum
# prints for the signing certificate; empty lines and lines beginning with '#'
# are skipped, and only the first 4096 bytes are read. A relative <file> is
# taken from the calling directory's source folder. The generated resource
# script holds the one line
#   TARVEX_UPDATE_KEYS RCDATA "<file>"
# and the target is rebuilt when the file changes. CMake enables the resource
# compiler (the RC language) by itself for Windows targets.
#
# Part of the TarvexUpdate package: defined after find_package(TarvexUpdate) or
# once this project is added with add_subdirectory or FetchContent.
function(tarvex_update_keys target file)
  if(NOT CMAKE_RC_COMPILER_LOADED)
    message(FATAL_ERROR "tarvex_update_keys: no resource compiler (the RC language) for ${target}")
  endif()
  get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_update_keys.rc")
  file(CONFIGURE OUTPUT "${script}" CONTENT "TARVEX_UPDATE_KEYS RCDATA \"@file@\"\n" @ONLY)
  target_sources(${target} PRIVATE "${script}")
  # The resource compiler reads the file itself: tell the build it depends on it.
  set_property(SOURCE "${script}" APPEND PROPERTY OBJECT_DEPENDS "${file}")
endfunction()
