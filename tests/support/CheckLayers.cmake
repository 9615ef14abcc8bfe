# Fails on any #include "..." in the core that points against its layering:
# port <- link <- update -> image; nothing in the core reaches above update/.
#   cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "give -DSOURCE_DIR=<the source tree>")
endif()

# What each folder may include, itself included.
set(allowed_port port)
set(allowed_link link port)
set(allowed_image image)
set(allowed_update update link port image)

set(faults "")
foreach(layer port link image update)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" target "${line}")
      string(REGEX MATCH "^[^/]*" top "${target}")
      if(NOT target MATCHES "/" OR NOT top IN_LIST allowed_${layer})
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
        list(JOIN allowed_${layer} "/, " may)
        string(APPEND faults "  ${shown} includes \"${target}\": ${layer}/ may include only ${may}/\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes against the core's layering:\n${faults}")
endif()
message(STATUS "The core's includes follow its layering")
