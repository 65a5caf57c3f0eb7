# cmake -DTARVEX_SOURCE_DIR=<source> -DWORK_DIR=<folder> -P check.cmake
#
# Configures project/ once for each value below and checks what
# tarvex_update_probation() makes of it: a good value is written as its digits
# alone with the one-line resource script naming them; a bad one stops the
# configuration naming the target and the value.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(good 1 9 30 100 599 600)
# Each bad value as written; "empty" stands for the empty string.
set(bad 0 601 030 00 abc empty -5 +5 1000 99999999999999999999 30s 3.5 " 30" "30 " "1e2")

set(failures 0)
function(configure name value out_result out_said)
  # Through a file, so blanks around a value reach the call as written.
  file(WRITE "${WORK_DIR}/${name}.value" "${value}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}/project" -B "${WORK_DIR}/${name}"
                          -DTARVEX_SOURCE_DIR=${TARVEX_SOURCE_DIR} "-DVALUE_FILE=${WORK_DIR}/${name}.value"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${err}")
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_said} "${said}" PARENT_SCOPE)
endfunction()

foreach(value IN LISTS good)
  configure("good_${value}" "${value}" result said)
  # Passed the check: stopped at the resource compiler, or configured where there is one.
  if(NOT result EQUAL 0 AND NOT said MATCHES "no resource compiler \\(the RC language\\) for app")
    message(SEND_ERROR "${value}: a good value was refused: ${said}")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  set(digits "${WORK_DIR}/good_${value}/app_update_probation.txt")
  set(script "${WORK_DIR}/good_${value}/app_update_probation.rc")
  if(NOT EXISTS "${digits}" OR NOT EXISTS "${script}")
    message(SEND_ERROR "${value}: the value's file or the resource script was not written")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  file(READ "${digits}" written HEX)
  string(HEX "${value}" wanted)
  file(READ "${script}" line)
  if(NOT written STREQUAL wanted)
    message(SEND_ERROR "${value}: the resource holds the bytes ${written}, wanted its digits alone (${wanted})")
    math(EXPR failures "${failures} + 1")
  endif()
  if(NOT line STREQUAL "TARVEX_UPDATE_PROBATION RCDATA \"${digits}\"\n")
    message(SEND_ERROR "${value}: the resource script says: ${line}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

set(number 0)
foreach(value IN LISTS bad)
  math(EXPR number "${number} + 1")
  if(value STREQUAL "empty")
    set(value "")
  endif()
  configure("bad_${number}" "${value}" result said)
  string(REGEX REPLACE "([][+.*?^$()|\\\\])" "\\\\\\1" quoted "${value}")
  set(wanted "tarvex_update_probation: app: \"${quoted}\" is not a number of seconds from 1 to 600")
  if(result EQUAL 0 OR NOT said MATCHES "${wanted}")
    message(SEND_ERROR "\"${value}\": wanted the configuration to stop with \"${wanted}\", got (${result}): ${said}")
    math(EXPR failures "${failures} + 1")
  endif()
  if(EXISTS "${WORK_DIR}/bad_${number}/app_update_probation.rc")
    message(SEND_ERROR "\"${value}\": a resource script was written for it")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "every value was judged as it should be")
