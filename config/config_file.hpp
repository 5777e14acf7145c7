#pragma once
// Reading and rewriting `config.yml`: one YAML document whose top level maps section
// names to sections. Readers parse the file anew on every call and take no lock; a
// writer takes the path's lock, loads the whole mapping, changes its own section and
// replaces the file atomically, so two writers never lose each other's section and a
// crash never leaves a half-written file.

#include <filesystem>
#include <functional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "base/error.hpp"

namespace tavo::config {

// Error texts of reading the file: "config I/O error: {}" and "config YAML error: {}".
base::Error config_io_error(const std::string& detail);
base::Error config_yaml_error(const std::string& detail);

// The top-level mapping of the file. A missing file, and a document that is not a
// mapping, give an empty mapping. A read failure (a folder in its place, no permission,
// text that is not UTF-8) is an I/O error; no document, several documents, a syntax
// error or a top-level key given twice is a YAML error.
base::Result<YAML::Node> load_config_file(const std::filesystem::path& path);

// Writes `root` in place of the file: a temporary file in the same folder, synced, then
// renamed over it. Missing parent folders are created. On failure the old file stays.
base::Result<void> write_config_file(const std::filesystem::path& path, const YAML::Node& root);

// The writers' read-modify-write cycle under the path's lock: loads the mapping (a load
// error is returned and nothing is written), lets `change` edit it, and writes it back.
base::Result<void> update_config_file(const std::filesystem::path& path,
                                      const std::function<base::Result<void>(YAML::Node&)>& change);

// Replaces (or appends) one top-level section, keeping every other key and its order.
void set_section(YAML::Node& root, const std::string& name, const YAML::Node& value);

}  // namespace tavo::config
