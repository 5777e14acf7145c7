# Fails when a file of a desktop module includes a header of a module listed after its
# own in TAVO_DESKTOP_MODULES, or when a source file lies loose in desktop/ outside every
# module. A module's tests, benchmarks and fuzz targets may also include the last module
# (the command table and the tavo: scheme), to drive their module as the page does. Run by
# ctest as desktop.module_order:
#   cmake -DDESKTOP_DIR=<desktop/> "-DMODULES=core;engine;..." -P check_module_order.cmake
if(NOT DESKTOP_DIR OR NOT MODULES)
  message(FATAL_ERROR "DESKTOP_DIR and MODULES must be set")
endif()

set(faults)
file(GLOB loose RELATIVE "${DESKTOP_DIR}" "${DESKTOP_DIR}/*.cpp" "${DESKTOP_DIR}/*.hpp")
foreach(file IN LISTS loose)
  list(APPEND faults "desktop/${file} lies outside every module")
endforeach()

list(LENGTH MODULES module_count)
math(EXPR last "${module_count} - 1")
foreach(index RANGE ${last})
  list(GET MODULES ${index} module)
  file(GLOB_RECURSE files RELATIVE "${DESKTOP_DIR}" "${DESKTOP_DIR}/${module}/*.cpp"
       "${DESKTOP_DIR}/${module}/*.hpp")
  foreach(file IN LISTS files)
    set(reach ${index})
    if(file MATCHES "^[a-z_]+/(tests|bench|fuzz)/")
      set(reach ${last})
    endif()
    file(STRINGS "${DESKTOP_DIR}/${file}" includes REGEX "^#include \"desktop/")
    foreach(line IN LISTS includes)
      if(NOT line MATCHES "^#include \"desktop/([a-z_]+)/")
        continue()
      endif()
      set(used_module "${CMAKE_MATCH_1}")
      list(FIND MODULES "${used_module}" used)
      if(used GREATER index AND (used GREATER reach OR used LESS last))
        string(REGEX REPLACE "^#include " "" header "${line}")
        list(APPEND faults "desktop/${file} (${module}) includes ${header} (${used_module})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "The desktop's modules include one listed after them:\n  ${text}")
endif()
