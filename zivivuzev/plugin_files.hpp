#pragma once
// The plug-in files the engine keeps for installing into the catalog editor, and the
// digest by which the engine recognises an installed plug-in as its own.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavo::zivivuzev {

struct PluginFile {
    std::string name;
    std::string bytes;  // the compiled file
};

// The stored files, in installation order. The catalog editor has no Linux version, so
// this build stores none.
const std::vector<PluginFile>& stored_plugin_files();

using Md5Digest = std::array<std::uint8_t, 16>;
// MD5 over every stored file, name bytes then file bytes, file after file.
Md5Digest plugin_files_digest(const std::vector<PluginFile>& files = stored_plugin_files());

}  // namespace tavo::zivivuzev
