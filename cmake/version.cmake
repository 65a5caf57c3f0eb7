# The version of updater.exe, the client library and the CMake package, in one
# place: the top level and src/updater, when built as a project of its own
# (see cmake/updater_exe.cmake), both read it.
set(TARVEX_UPDATE_VERSION 1.0.0)
