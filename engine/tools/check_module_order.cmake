# Fails when a file of an engine module includes a header of a module listed after its own
# in TAVO_ENGINE_MODULES, or when a module's library links one listed after it. A file
# belongs to the module of the longest folder that holds it (engine/scan/asset/x.cpp to
# scan/asset, engine/scan/x.cpp to scan), and a header to the module of its path. A
# module's tests, benchmarks and fuzz targets may include any module, and so may the
# program (main.cpp) and the engine's own tests/ and bench/. Run by ctest as
# engine.module_order:
#   cmake -DENGINE_DIR=<engine/> "-DMODULES=db;sentry_util;..." "-DLINKS=scan>db;..."
#         -P check_module_order.cmake
# LINKS holds one "module>linked module" pair for every link between two modules' libraries.
if(NOT ENGINE_DIR OR NOT MODULES)
  message(FATAL_ERROR "ENGINE_DIR and MODULES must be set")
endif()

# The module of a path under engine/: the longest module folder it lies in, or -1.
function(module_of path out)
  set(found -1)
  set(found_length 0)
  set(index 0)
  foreach(module IN LISTS MODULES)
    string(LENGTH "${module}" length)
    string(FIND "${path}" "${module}/" at)
    if(at EQUAL 0 AND length GREATER found_length)
      set(found ${index})
      set(found_length ${length})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(faults)
file(GLOB_RECURSE files RELATIVE "${ENGINE_DIR}" "${ENGINE_DIR}/*.cpp" "${ENGINE_DIR}/*.hpp")
foreach(file IN LISTS files)
  module_of("${file}" index)
  if(index EQUAL -1)
    if(NOT file STREQUAL "main.cpp" AND NOT file MATCHES "^(tests|bench)/")
      list(APPEND faults "engine/${file} lies outside every module")
    endif()
    continue()
  endif()
  list(GET MODULES ${index} module)
  string(LENGTH "${module}/" prefix)
  string(SUBSTRING "${file}" ${prefix} -1 inside)
  if(inside MATCHES "(^|/)(tests|bench|fuzz)/")
    continue()
  endif()
  file(STRINGS "${ENGINE_DIR}/${file}" includes REGEX "^#include \"engine/")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "^#include \"engine/([^\"]+)\"")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    module_of("${header}" used)
    if(used GREATER index)
      list(GET MODULES ${used} used_module)
      list(APPEND faults "engine/${file} (${module}) includes engine/${header} (${used_module})")
    endif()
  endforeach()
endforeach()

foreach(pair IN LISTS LINKS)
  string(REPLACE ">" ";" pair "${pair}")
  list(GET pair 0 module)
  list(GET pair 1 linked)
  list(FIND MODULES "${module}" index)
  list(FIND MODULES "${linked}" used)
  if(used GREATER index)
    list(APPEND faults "the library of ${module} links the library of ${linked}")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "The engine's modules include or link one listed after them:\n  ${text}")
endif()
