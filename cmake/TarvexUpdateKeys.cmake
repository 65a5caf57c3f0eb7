# tarvex_update_keys(<target> <file>)
#
# Embeds <file> in <target> as the RCDATA resource TARVEX_UPDATE_KEYS: the
# further signers an installation of this program accepts for its updates,
# besides the key that signed it. One entry a line:
#   <64 hex digits>                        a key: what
#     openssl x509 -in cert.pem -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum
#                                          prints for the signing certificate (its "  -" may stay)
#   eku <dotted OID> root <64 hex digits>  an identity: any certificate that lists the OID in its
#                                          extended key usage, under the root with that key digest
# Empty lines and lines beginning with '#' are skipped; after the last digits
# of a line anything may follow once a space or tab separates it. The file is
# ASCII or UTF-8 (with or without a byte order mark) or UTF-16LE with one, at
# most 4096 bytes: only those are read. The file is checked here: a line that
# names nothing, or a file in which no line names anything, stops the build
# with the file and line, since a list that names nothing the next release is
# signed with strands every installation. A relative <file> is taken from the
# calling directory's source folder. The generated resource script holds the
# one line
#   TARVEX_UPDATE_KEYS RCDATA "<file>"
# and the target is rebuilt when the file changes. CMake enables the resource
# compiler (the RC language) by itself for Windows targets.
#
# Part of the TarvexUpdate package: defined after find_package(TarvexUpdate) or
# once this project is added with add_subdirectory or FetchContent.
function(tarvex_update_keys target file)
  get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  _tarvex_update_keys_check("${file}")
  if(NOT CMAKE_RC_COMPILER_LOADED)
    message(FATAL_ERROR "tarvex_update_keys: no resource compiler (the RC language) for ${target}")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_update_keys.rc")
  file(CONFIGURE OUTPUT "${script}" CONTENT "TARVEX_UPDATE_KEYS RCDATA \"@file@\"\n" @ONLY)
  target_sources(${target} PRIVATE "${script}")
  # The resource compiler reads the file itself: tell the build it depends on it.
  set_property(SOURCE "${script}" APPEND PROPERTY OBJECT_DEPENDS "${file}")
  # A changed list is checked again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
endfunction()

# The list's bytes as two hex digits each, its characters as the updater reads
# them: UTF-16LE code units above 0x7f, like any byte outside printable ASCII
# but a tab or carriage return, stand as '?', which no key or rule takes.
function(_tarvex_update_keys_characters file out_hex)
  file(READ "${file}" hex HEX)
  if(hex MATCHES "^fffe")
    string(SUBSTRING "${hex}" 4 -1 hex)
    string(REGEX MATCHALL "...." units "${hex}")
    set(hex "")
    foreach(unit IN LISTS units)
      if(unit MATCHES "^([0-7].)00$")
        string(APPEND hex "${CMAKE_MATCH_1}")
      else()
        string(APPEND hex "3f")
      endif()
    endforeach()
  elseif(hex MATCHES "^efbbbf")
    string(SUBSTRING "${hex}" 6 -1 hex)
  endif()
  set(${out_hex} "${hex}" PARENT_SCOPE)
endfunction()

# Whether `line` (trimmed) names a key or an identity, as the updater reads it.
function(_tarvex_update_keys_line_names line out)
  string(REPEAT "[0-9a-fA-F]" 64 digest)
  set(${out} FALSE PARENT_SCOPE)
  if(line MATCHES "^${digest}([ \t].*)?$")
    set(${out} TRUE PARENT_SCOPE)
  elseif(line MATCHES "^eku[ \t]+([0-9.]+)[ \t]+root[ \t]+${digest}([ \t].*)?$")
    # Arcs of at most 18 digits without leading zeros, at most 32 of them, the
    # first 0, 1 or 2, the second below 40 under 0 and 1.
    set(oid "${CMAKE_MATCH_1}")
    if(NOT oid MATCHES "^[0-2](\\.(0|[1-9][0-9]*))+$")
      return()
    endif()
    string(REPLACE "." ";" arcs "${oid}")
    list(LENGTH arcs count)
    list(GET arcs 0 first)
    list(GET arcs 1 second)
    string(LENGTH "${second}" second_digits)
    if(count GREATER 32 OR (first LESS 2 AND (second_digits GREATER 2 OR second GREATER_EQUAL 40)))
      return()
    endif()
    foreach(arc IN LISTS arcs)
      string(LENGTH "${arc}" digits)
      if(digits GREATER 18)
        return()
      endif()
    endforeach()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Stops the configuration naming <file> and the line where a line names
# nothing, or where no line names anything.
function(_tarvex_update_keys_check file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "tarvex_update_keys: ${file} does not exist")
  endif()
  file(SIZE "${file}" size)
  if(size GREATER 4096)
    message(FATAL_ERROR "tarvex_update_keys: ${file} has ${size} bytes; the updater reads the first 4096 only")
  endif()
  _tarvex_update_keys_characters("${file}" hex)
  string(REGEX MATCHALL ".." bytes "${hex}")
  list(APPEND bytes 0a)  # ends the last line
  set(number 1)
  set(line "")
  set(named FALSE)
  foreach(byte IN LISTS bytes)
    if(NOT byte STREQUAL "0a")
      if(byte STREQUAL "09" OR byte STREQUAL "0d" OR (byte STRGREATER_EQUAL "20" AND byte STRLESS "7f"))
        math(EXPR code "0x${byte}")
        string(ASCII ${code} character)
      else()
        set(character "?")
      endif()
      string(APPEND line "${character}")
      continue()
    endif()
    string(REGEX REPLACE "^[ \t\r]+" "" line "${line}")
    string(REGEX REPLACE "[ \t\r]+$" "" line "${line}")
    if(NOT line STREQUAL "" AND NOT line MATCHES "^#")
      _tarvex_update_keys_line_names("${line}" names)
      if(NOT names)
        message(FATAL_ERROR "tarvex_update_keys: ${file}:${number}: this line names no key and no identity "
                            "(64 hexadecimal digits, or eku <dotted OID> root <64 hexadecimal digits>): ${line}")
      endif()
      set(named TRUE)
    endif()
    set(line "")
    math(EXPR number "${number} + 1")
  endforeach()
  if(NOT named)
    message(FATAL_ERROR "tarvex_update_keys: ${file} names no key and no identity: "
                        "an installation built with it would take no renewed signer")
  endif()
endfunction()
