# Writes the manual page of a program from its --help and --version (by
# help2man) and the sections of an include file, as PAGE.1 and the installed
# PAGE.1.gz.
#   cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=... -DINCLUDE=... -DPAGE=dir/name.1 -P GenerateManPage.cmake
cmake_minimum_required(VERSION 3.25)

# A sanitizer build's program must not fail the page over its own leaks.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          ${HELP2MAN} --no-info --section=1 --include=${INCLUDE} ${PROGRAM}
  OUTPUT_VARIABLE page ERROR_VARIABLE errors RESULT_VARIABLE result)
if(result OR NOT errors STREQUAL "")
  message(FATAL_ERROR "help2man ${PROGRAM} failed (${result}):\n${errors}")
endif()

# help2man leaves the "Exit status:" list of --help as a subsection of
# OPTIONS; a manual page has a section of that name.
string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" page "${page}")
file(WRITE "${PAGE}" "${page}")

# Most compression, no name or time stamp: what Debian asks of manual pages.
execute_process(COMMAND ${GZIP} -9n --stdout "${PAGE}" OUTPUT_FILE "${PAGE}.gz" RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "gzip ${PAGE} failed (${result})")
endif()
