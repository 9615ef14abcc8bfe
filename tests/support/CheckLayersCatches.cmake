# The layering check catches what it is there for: in a tree of every checked
# folder, each with one include it may make and one it may not, it fails and
# names every wrong one, and no right one.
#   cmake -DCHECK=<CheckLayers.cmake> -DWORK_DIR=<scratch folder> -P CheckLayersCatches.cmake
cmake_minimum_required(VERSION 3.25)

# folder | an include it may make | one it may not
set(cases
  "port|port/UniqueFd.h|link/Frame.h"
  "link|port/PortChannel.h|update/Session.h"
  "image|image/ImageFile.h|port/SerialKit.h"
  "update|image/ImageFile.h|headless/HeadlessWindow.h"
  "trace|update/Session.h|headless/HeadlessWindow.h"
  "headless|trace/WireLog.h|cli/Cli.h"
  "ui|headless/HeadlessWindow.h|cli/Cli.h"
  "cli|headless/HeadlessWindow.h|ui/ProgramR8W.h"
  "cli|port/SerialKit.h|tools/emulator/DeviceEmulator.h"
  "update|update/Session.h|tests/support/TempFolder.h"
  "link|link/Frame.h|Frame.h")

file(REMOVE_RECURSE "${WORK_DIR}")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 folder)
  list(GET fields 1 right)
  list(GET fields 2 wrong)
  file(WRITE "${WORK_DIR}/${folder}/Right${index}.cpp" "#include \"${right}\"\n")
  file(WRITE "${WORK_DIR}/${folder}/Wrong${index}.cpp" "#include <vector>\n\n  #  include \"${wrong}\"  // planted\n")
  math(EXPR index "${index} + 1")
endforeach()
# Developers' folders may use anything.
file(WRITE "${WORK_DIR}/tools/demo/Any.cpp" "#include \"tests/support/TempFolder.h\"\n#include \"cli/Cli.h\"\n")

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR} -P ${CHECK} RESULT_VARIABLE result
                ERROR_VARIABLE report OUTPUT_VARIABLE output)
string(APPEND report "${output}")
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with wrong includes:\n${report}")
endif()
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 folder)
  list(GET fields 2 wrong)
  string(FIND "${report}" "${folder}/Wrong${index}.cpp includes \"${wrong}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check missed ${folder}/Wrong${index}.cpp's \"${wrong}\":\n${report}")
  endif()
  string(FIND "${report}" "${folder}/Right${index}.cpp" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the check faulted ${folder}/Right${index}.cpp, which is right:\n${report}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
string(FIND "${report}" "tools/demo/Any.cpp" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the check faulted a developers' folder:\n${report}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "The layering check names every planted wrong include and nothing else")
