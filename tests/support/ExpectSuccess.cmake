# Runs a program and passes only when it exits 0 and its output (standard
# output and error together) matches a regular expression: a match alone
# would let a crash or a sanitizer report after the expected lines pass.
#   cmake -DPROGRAM=... [-DARGS=a;b] -DEXPECT=<regex> -P ExpectSuccess.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${PROGRAM}" ${ARGS} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ended with ${result}, not 0")
endif()
if(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "the output of ${PROGRAM} does not match: ${EXPECT}")
endif()
