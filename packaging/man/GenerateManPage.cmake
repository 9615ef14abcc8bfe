# Writes the manual page of a program from its --help and --version (by
# help2man) and the sections of an include file, as PAGE.1 and the installed
# PAGE.1.gz.
#   cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=... -DINCLUDE=... -DPAGE=dir/name.1 -P GenerateManPage.cmake
cmake_minimum_required(VERSION 3.25)

# A sanitizer build's program must not fail the page over its own leaks.
foreach(option help version)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${PROGRAM} --${option}
    OUTPUT_VARIABLE ${option} ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(result OR NOT errors STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} --${option} failed (${result}):\n${errors}")
  endif()
endforeach()

# help2man takes the SYNOPSIS from the "Usage:" lines, but loses the lines of
# a usage that wraps to DESCRIPTION. Where the include file writes the
# SYNOPSIS itself, those lines are left out of what help2man reads.
file(READ "${INCLUDE}" include)
if(include MATCHES "(^|\n)\\[SYNOPSIS\\]\n")
  string(REGEX REPLACE "^Usage:[^\n]*\n([^\n]+\n)*\n" "" help "${help}")
endif()

# help2man reads the program's texts from a stand-in of the same name.
get_filename_component(name "${PROGRAM}" NAME)
set(stand_in_dir "${PAGE}.stand-in")
file(REMOVE_RECURSE "${stand_in_dir}")
file(WRITE "${stand_in_dir}/help" "${help}")
file(WRITE "${stand_in_dir}/version" "${version}")
file(WRITE "${stand_in_dir}/bin/${name}"
     "#!/bin/sh\ncase \"$1\" in --help) cat '${stand_in_dir}/help' ;; --version) cat '${stand_in_dir}/version' ;; *) exit 2 ;; esac\n")
file(CHMOD "${stand_in_dir}/bin/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --include=${INCLUDE} ${stand_in_dir}/bin/${name}
  OUTPUT_VARIABLE page ERROR_VARIABLE errors RESULT_VARIABLE result)
if(result OR NOT errors STREQUAL "")
  message(FATAL_ERROR "help2man ${PROGRAM} failed (${result}):\n${errors}")
endif()
file(REMOVE_RECURSE "${stand_in_dir}")

# help2man leaves the "Exit status:" list of --help as a subsection of
# OPTIONS; a manual page has a section of that name.
string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" page "${page}")
file(WRITE "${PAGE}" "${page}")

# Most compression, no name or time stamp: what Debian asks of manual pages.
execute_process(COMMAND ${GZIP} -9n --stdout "${PAGE}" OUTPUT_FILE "${PAGE}.gz" RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "gzip ${PAGE} failed (${result})")
endif()
