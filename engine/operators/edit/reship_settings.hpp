#pragma once
// The develop settings of named snapshots, read back from photos' XMP sidecars as the typed
// JSON objects the catalog editor's plug-in applies when edits are shipped to it again.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zivivuzev/messages.hpp"

namespace tavo::engine::operators::edit {

// What one photo's snapshots gave: an item per snapshot found, in the order asked, and an
// error per name that gave none, keyed "<photo path>:<name>".
struct ReshipItemSettings {
    std::vector<zivivuzev::ReshipPluginItem> items;
    std::map<std::string, std::string> errors;
};

// The JSON value of an XMP value text: a whole signed 64-bit integer, else a finite decimal
// number, else true or false in any letter case, else the text itself (spaces kept).
nlohmann::json xmp_text_to_json_value(std::string_view text);

// Reads the sidecar of `photo` once and collects the settings of each named snapshot (found
// by its name, else by the name with the system's snapshot suffix). The names sent carry
// that suffix. Never fails as a whole: a missing or unreadable sidecar or an unknown
// snapshot is an error entry for that name. Blocking file work.
ReshipItemSettings read_reship_item_settings(const std::filesystem::path& photo,
                                             const std::vector<std::string>& snapshot_names);

}  // namespace tavo::engine::operators::edit
