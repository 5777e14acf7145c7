#pragma once
// The project list `projects.json` in the application home folder: its record and its
// reading and writing under the state-file discipline.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
    std::optional<std::string> cover_photo_path;  // null in the file when none
    std::vector<std::string> cover_photos;
    std::vector<std::string> extra_folders;
    bool archived = false;
    bool folder_exists = false;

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

// The home folder's project list; a damaged file is moved aside and the load fails with
// the message that says where it went, so the next load starts from the empty list.
base::Result<std::vector<StudioProject>> load_projects();

// Replaces the home folder's project list; on failure "Không lưu được danh sách dự án: {}"
// and the previous file is left as it was.
base::Result<void> save_projects(const std::vector<StudioProject>& projects);

// Held around every read-modify-write of the project list. A holder that fails releases it
// as it unwinds, so the lock stays usable.
std::mutex& projects_lock();

// Whether two folder texts name one folder: equal folder keys, or equal keys of their real
// paths when both resolve. An empty key is no folder.
bool same_folder(std::string_view a, std::string_view b);

// The current local date and time as "%Y-%m-%d %H:%M:%S", the form of project timestamps.
std::string local_timestamp_now();

}  // namespace tavo::desktop
