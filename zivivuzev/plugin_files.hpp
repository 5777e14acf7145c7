#pragma once
// The catalog editor's plug-in as the engine carries it: its ten compiled Lua 5.1 modules
// and the picture of its snapshot hint, in their fixed order, and the content hash by
// which the engine recognises an installed plug-in as its own.

#include <span>
#include <string>
#include <string_view>

namespace tavo::zivivuzev {

struct PluginFile {
    std::string_view name;
    std::string_view bytes;
};

// The eleven files, in the order they are hashed and installed: "About.lua",
// "InitPlugin.lua", "SyncSnapshots.lua", "globals.lua", "handlers.lua", "json.lua",
// "lightroom.lua", "tavo_ai.lua", "sync_snapshots.lua", "utils.lua", "snapshots.png".
std::span<const PluginFile> plugin_files();

// MD5 over the bytes of the files one after the other (contents only: no names, no
// separators), as 32 lower-case hex digits. The manifest written at install time is not
// one of the files, so neither the port nor the build type changes the hash.
std::string plugin_hash(std::span<const PluginFile> files);
// The hash of plugin_files(), computed once.
const std::string& plugin_hash();

}  // namespace tavo::zivivuzev
