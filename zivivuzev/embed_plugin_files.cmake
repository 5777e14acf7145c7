# Writes the C++ source that embeds the plug-in's files, in their installation order, and
# the MD5 of their concatenated bytes (which the tests compare with the engine's own).
#   cmake -DFILES=<path>|<path>|... -DOUT_CPP=<file> -DOUT_MD5=<file> -P embed_plugin_files.cmake
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(path IN LISTS files)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  file(SIZE "${path}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "plug-in file ${path} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file_${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${name}\", file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

# The bytes of every file, one after the other, and their MD5.
set(concat "${OUT_MD5}.bytes")
execute_process(COMMAND "${CMAKE_COMMAND}" -E cat ${files} OUTPUT_FILE "${concat}"
                RESULT_VARIABLE cat_result)
if(NOT cat_result EQUAL 0)
  message(FATAL_ERROR "could not concatenate the plug-in files")
endif()
file(MD5 "${concat}" digest)
file(REMOVE "${concat}")
file(WRITE "${OUT_MD5}" "${digest}")

file(WRITE "${OUT_CPP}.tmp"
"// Generated at build time from the plug-in's compiled modules and picture; do not edit.
#include \"zivivuzev/plugin_files_data.hpp\"

namespace tavo::zivivuzev::detail {
namespace {
${arrays}}  // namespace

const EmbeddedFile kEmbeddedPluginFiles[] = {
${entries}};
const std::size_t kEmbeddedPluginFileCount = ${index};

}  // namespace tavo::zivivuzev::detail
")
file(COPY_FILE "${OUT_CPP}.tmp" "${OUT_CPP}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_CPP}.tmp")
