# Code that updater.exe and the client library both build: the Win32
# declarations for the host tests, the PE headers and the image check, the
# signer pin, the loading of system DLLs, and the readers of signer keys,
# key lists and resources with the SHA-256 they use, and the record of the
# last update on probation. Each target compiles these with its own options.
set(TARVEX_COMMON_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TARVEX_COMMON_SOURCES
    ${TARVEX_COMMON_DIR}/pe_headers.cpp
    ${TARVEX_COMMON_DIR}/whole_image.cpp
    ${TARVEX_COMMON_DIR}/signer_pin.cpp
    ${TARVEX_COMMON_DIR}/system_library.cpp
    ${TARVEX_COMMON_DIR}/sha256.cpp
    ${TARVEX_COMMON_DIR}/signer_key.cpp
    ${TARVEX_COMMON_DIR}/update_keys.cpp
    ${TARVEX_COMMON_DIR}/pe_resources.cpp
    ${TARVEX_COMMON_DIR}/update_rules.cpp
    ${TARVEX_COMMON_DIR}/update_record.cpp
    ${TARVEX_COMMON_DIR}/update_record_file.cpp)
