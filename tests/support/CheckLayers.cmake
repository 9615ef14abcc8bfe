# Fails on any #include "..." that points against the tree's layering:
#   the core: port <- link <- update -> image
#   above it: trace, then headless
#   on top:   ui (the window) and cli (the command line), neither using the other
#   tools, bench and tests may use anything; nothing else uses them.
# An include must name its folder ("port/SerialKit.h"), so that its layer shows.
#   cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "give -DSOURCE_DIR=<the source tree>")
endif()

# What each folder may include, itself included.
set(core port link image update)
set(allowed_port port)
set(allowed_link link port)
set(allowed_image image)
set(allowed_update update link port image)
set(allowed_trace trace ${core})
set(allowed_headless headless trace ${core})
set(allowed_ui ui headless trace ${core})
set(allowed_cli cli headless trace ${core})
set(checked port link image update trace headless ui cli)

set(faults "")
foreach(layer IN LISTS checked)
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
  message(FATAL_ERROR "Includes against the tree's layering:\n${faults}")
endif()
message(STATUS "Every folder's includes follow the layering")
