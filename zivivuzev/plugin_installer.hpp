#pragma once
// Installing the catalog editor's plug-in, through which it calls the engine: its files go
// into the editor's modules folder under the user's home, with a generated manifest
// (`Info.lua`) that points the plug-in at the engine's port on the loopback interface.
// Each build type has its own folder ("TavoCoree", "TavoCoree Dev", "TavoCoree Internal"),
// so engines of different build types never touch each other's plug-in.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tavo::zivivuzev {

inline constexpr const char* kPluginVersion = "7.228.0";

// From BUILD_TYPE, read on every call: containing "INTERNAL" gives "Internal", else
// containing "PROD" gives none, else (also unset) "Dev".
std::optional<std::string> build_type_suffix();
// "TavoCoree", followed by a space and the suffix when there is one.
std::string plugin_name(const std::optional<std::string>& suffix);
// HOME when set and not empty, else the real user's home from the user database;
// "no home dir" without either.
base::Result<std::filesystem::path> home_dir();
// <home>/Library/Application Support/Adobe/Lightroom/Modules/<name>.lrplugin
base::Result<std::filesystem::path> plugin_dir(const std::string& name);

// The manifest's record as a JSON-shaped value, keys in the order the manifest lists them.
nlohmann::ordered_json plugin_info(std::uint16_t port, const std::string& name,
                                   const std::string& hash);
// A JSON-shaped value as a Lua literal at `depth` (two spaces of indent per level); object
// entries come in the value's own order, keys unquoted.
std::string to_lua(const nlohmann::ordered_json& value, int depth);

// Installs the plug-in for the engine listening on `port` of 127.0.0.1: the old folder is
// deleted, then the files and the manifest are written. Progress lines go to `out`.
// Installs and removals run one at a time.
base::Result<void> install_plugin(std::uint16_t port, std::ostream& out);
base::Result<void> install_plugin(std::uint16_t port);
// Removes the plug-in folder of the current build type; a missing folder is success.
base::Result<void> uninstall_plugin();

}  // namespace tavo::zivivuzev
