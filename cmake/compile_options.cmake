# The language and warnings this project's own targets are built with; the top
# level and src/updater, built as a project of its own, both include this
# right after project().
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# Warnings fail this project's own builds. A program that pulls it in with
# add_subdirectory or FetchContent gets them as warnings: a newer compiler's
# new warning must not stop an integrator's build.
option(TARVEX_UPDATE_WARNINGS_AS_ERRORS "Fail the build on a compiler warning" ${PROJECT_IS_TOP_LEVEL})
if(MSVC)
  add_compile_options(/W4 $<$<BOOL:${TARVEX_UPDATE_WARNINGS_AS_ERRORS}>:/WX>)
else()
  add_compile_options(-Wall -Wextra $<$<BOOL:${TARVEX_UPDATE_WARNINGS_AS_ERRORS}>:-Werror>)
endif()
