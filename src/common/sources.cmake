# Code that updater.exe and the client library both build: the Win32
# declarations for the host tests, the image check, the signer pin and the
# loading of system DLLs. Each target compiles these with its own options.
set(TARVEX_COMMON_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TARVEX_COMMON_SOURCES
    ${TARVEX_COMMON_DIR}/whole_image.cpp
    ${TARVEX_COMMON_DIR}/signer_pin.cpp
    ${TARVEX_COMMON_DIR}/system_library.cpp)
