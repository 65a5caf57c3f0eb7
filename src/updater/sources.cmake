# The updater's own sources, but for its entry (main.cpp): updater.exe and the
# host tests that run its installer against the fake build them, each with its
# own options, together with the shared code in src/common.
set(TARVEX_UPDATER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TARVEX_UPDATER_SOURCES
    ${TARVEX_UPDATER_DIR}/update_installer.cpp
    ${TARVEX_UPDATER_DIR}/swap_outcome.cpp
    ${TARVEX_UPDATER_DIR}/recovery.cpp
    ${TARVEX_UPDATER_DIR}/error_box.cpp
    ${TARVEX_UPDATER_DIR}/flushed_copy.cpp
    ${TARVEX_UPDATER_DIR}/rename_in_place.cpp
    ${TARVEX_UPDATER_DIR}/probation.cpp
    ${TARVEX_UPDATER_DIR}/probation_files.cpp
    ${TARVEX_UPDATER_DIR}/probation_recovery.cpp
    ${TARVEX_UPDATER_DIR}/probation_watch.cpp)
