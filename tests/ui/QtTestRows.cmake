# Writes a CTest file that registers each row of a Qt Test program as a test
# of its own, so that a row that hangs is named by its own timeout and hides
# no other row. Run after the program is built:
#   cmake -DPROGRAM=... -DNAME=... -DTIMEOUT=... -DOUTPUT=... -P QtTestRows.cmake
# The rows come from the program's own list (-datatags): a test function
# without data is one row, one with data is a row per data tag.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 ${PROGRAM} -datatags
  OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors)
if(result)
  message(FATAL_ERROR "${PROGRAM} -datatags failed (${result}): ${errors}")
endif()

set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "Class function" or "Class function data tag"
  if(NOT line MATCHES "^[^ ]+ ([^ ]+)( (.+))?$")
    continue()
  endif()
  set(row "${CMAKE_MATCH_1}")
  if(CMAKE_MATCH_3)
    set(row "${CMAKE_MATCH_1}:${CMAKE_MATCH_3}")
  endif()
  string(APPEND content "add_test([=[${NAME}:${row}]=] [=[${PROGRAM}]=] [=[${row}]=])\n"
    "set_tests_properties([=[${NAME}:${row}]=] PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT ${TIMEOUT})\n")
endforeach()
if(content STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} -datatags listed no rows")
endif()
file(WRITE "${OUTPUT}" "${content}")
