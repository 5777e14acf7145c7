#pragma once
// The project list `projects.json` in the application home folder: its record and its
// reading and writing under the state-file discipline.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::desktop {

struct StudioProject {
    std::string id;
    std::string name;
    std::string client_name;
    std::string shoot_type;
    std::string root_folder;
    std::string created_at;  // "%Y-%m-%d %H:%M:%S"
    std::string updated_at;  // "%Y-%m-%d %H:%M:%S"
    std::uint64_t photo_count = 0;
    std::uint64_t picked_count = 0;
    std::string cover_photo_path;
    std::vector<std::string> cover_photos;
    std::vector<std::string> extra_folders;
    bool archived = false;
    bool folder_exists = true;

    bool operator==(const StudioProject&) const = default;
};

// The record with its keys in the stored order.
nlohmann::ordered_json to_json(const StudioProject& project);

// `projects.json` in the application home folder.
std::filesystem::path projects_file_path();

// Reads a project list file. Missing: the empty list. Damaged: the damaged-file message,
// the file moved aside first when `rename` is set. The sample projects of the bundled
// demo data are left out.
base::Result<std::vector<StudioProject>> read_json_state_file(const std::filesystem::path& path,
                                                              bool rename);

// The home folder's project list where it is only consulted: a failure is written to the
// standard error stream as "[tavo] {}" and reads as the empty list; nothing is moved.
std::vector<StudioProject> read_projects_or_empty();

// Writes the list as a JSON array with two-space indentation, flushed to stable storage.
base::Result<void> write_projects_file(const std::filesystem::path& path,
                                       const std::vector<StudioProject>& projects);

}  // namespace tavo::desktop
