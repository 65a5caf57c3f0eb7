# The library's own sources; the library and its host tests both build them,
# each with its own options, together with the shared code in src/common.
set(TARVEX_CLIENT_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TARVEX_CLIENT_SOURCES
    ${TARVEX_CLIENT_DIR}/tarvex_update.cpp
    ${TARVEX_CLIENT_DIR}/paths.cpp
    ${TARVEX_CLIENT_DIR}/update_checks.cpp
    ${TARVEX_CLIENT_DIR}/instances.cpp
    ${TARVEX_CLIENT_DIR}/message.cpp
    ${TARVEX_CLIENT_DIR}/feed.cpp
    ${TARVEX_CLIENT_DIR}/rollout.cpp
    ${TARVEX_CLIENT_DIR}/own_record.cpp
    ${TARVEX_CLIENT_DIR}/probation.cpp)
# Finding and fetching releases over WinHTTP: built for Windows only (the
# host tests have no network to fake; these run under Wine instead).
set(TARVEX_CLIENT_WINDOWS_SOURCES
    ${TARVEX_CLIENT_DIR}/http_transport.cpp
    ${TARVEX_CLIENT_DIR}/update_check.cpp
    ${TARVEX_CLIENT_DIR}/download.cpp
    ${TARVEX_CLIENT_DIR}/file_digest.cpp
    ${TARVEX_CLIENT_DIR}/fetch_messages.cpp)
