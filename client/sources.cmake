# The library's own sources; the library and its host tests both build them,
# each with its own options, together with the shared code in src/common.
set(TARVEX_CLIENT_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TARVEX_CLIENT_SOURCES
    ${TARVEX_CLIENT_DIR}/tarvex_update.cpp
    ${TARVEX_CLIENT_DIR}/paths.cpp
    ${TARVEX_CLIENT_DIR}/update_checks.cpp
    ${TARVEX_CLIENT_DIR}/instances.cpp
    ${TARVEX_CLIENT_DIR}/message.cpp)
