# Installs the build into a staging folder (DESTDIR) with the prefix /usr and
# checks that exactly the user's files land in their standard places.
#   cmake -DBUILD_DIR=... -DSTAGE=... -DGUI=ON|OFF -DVERSION=... -DFILES=installed-files.txt -P CheckInstall.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${STAGE}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /usr
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(result)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}\n${errors}")
endif()

# The table of installed files, the window program's only with it.
file(STRINGS "${FILES}" lines REGEX "^[^#]")
set(expected)
foreach(line IN LISTS lines)
  if(line MATCHES "^gui (.*)")
    if(GUI)
      list(APPEND expected "${CMAKE_MATCH_1}")
    endif()
  else()
    list(APPEND expected "${line}")
  endif()
endforeach()

# Nothing else: no demo, emulator, benchmark, test, library or header.
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " installed_lines "${installed}")
  string(REPLACE ";" "\n  " expected_lines "${expected}")
  message(FATAL_ERROR "installed:\n  ${installed_lines}\nexpected:\n  ${expected_lines}")
endif()

# The uninstall list names every file.
file(STRINGS "${BUILD_DIR}/install_manifest.txt" manifest)
foreach(file IN LISTS expected)
  if(NOT "/${file}" IN_LIST manifest)
    message(FATAL_ERROR "install_manifest.txt does not list ${file}")
  endif()
endforeach()

# The icons are real PNG files of their size: the signature, then IHDR's width and height.
if(GUI)
  foreach(size 16 32 48)
    file(READ "${STAGE}/usr/share/icons/hicolor/${size}x${size}/apps/osdflash.png" head LIMIT 24 HEX)
    math(EXPR hex_size "${size}" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX REPLACE "^0x" "" hex_size "${hex_size}")
    string(LENGTH "${hex_size}" digits)
    math(EXPR pad "8 - ${digits}")
    string(REPEAT "0" ${pad} zeros)
    set(dimension "${zeros}${hex_size}")
    if(NOT head MATCHES "^89504e470d0a1a0a0000000d49484452${dimension}${dimension}$")
      message(FATAL_ERROR "the ${size} px icon is not a ${size}x${size} PNG: ${head}")
    endif()
  endforeach()
  file(STRINGS "${STAGE}/usr/share/applications/osdflash.desktop" desktop)
  foreach(line "[Desktop Entry]" "Type=Application" "Exec=OsdFlash %f" "Icon=osdflash" "MimeType=application/x-osdflash-image;" "Categories=Utility;Electronics;")
    if(NOT line IN_LIST desktop)
      message(FATAL_ERROR "osdflash.desktop lacks ${line}")
    endif()
  endforeach()
endif()

# The installed programs run and tell the project's version.
set(programs osdflash-cli)
if(GUI)
  list(APPEND programs OsdFlash)
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND "${STAGE}/usr/bin/${program}" --version RESULT_VARIABLE result OUTPUT_VARIABLE version)
  if(result OR NOT version STREQUAL "${program} ${VERSION}\n")
    message(FATAL_ERROR "the installed ${program} --version gave ${result}: ${version}")
  endif()
endforeach()
message(STATUS "installed as expected:\n  ${installed}")
