#pragma once
// Small JPEG copies of each project's cover photos in the home folder, so the projects
// dashboard never opens large RAW files on slow or absent drives. One manifest per
// project, and at most 200 projects' worth of covers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::desktop {

inline constexpr std::size_t kMaxCoverManifests = 200;
inline constexpr std::uint64_t kMaxCoverCopyBytes = 524288;

struct ProjectCoverManifest {
    std::string root_folder;
    std::vector<std::string> photos;
    std::int64_t touched_ms = 0;

    bool operator==(const ProjectCoverManifest&) const = default;
};

// The compact JSON of a manifest, members in the stored order.
std::string serialize_cover_manifest(const ProjectCoverManifest& manifest);
// All three members are required and none may be given twice; others are ignored.
base::Result<ProjectCoverManifest> parse_cover_manifest(std::string_view text);

// `project_covers` in the application home folder.
std::filesystem::path project_covers_dir();
// `<key>_<position>.jpg` of a project root folder.
std::filesystem::path project_cover_path(std::string_view root_folder, int position);

// Makes or renews the covers (positions 0 to 2) and the manifest of one project, then
// prunes the cache to 200 manifests. Cover bytes come from the vision tool's 360-pixel
// preview, else the photo itself when it is a JPEG of at most 512 KiB, else its embedded
// preview. A position whose photo gives nothing keeps its older cover. Reports nothing.
void refresh_project_covers(std::string_view root_folder, const std::vector<std::string>& photos);
// The same with the vision tool given (none: no tool).
void refresh_project_covers(std::string_view root_folder, const std::vector<std::string>& photos,
                            const std::optional<std::filesystem::path>& tool);

// Deletes `<key>.json` and `<key>_0.jpg` to `<key>_2.jpg`, ignoring every error.
void remove_project_cover_files(const std::filesystem::path& cache_dir, std::string_view key);

// Deletes the cover images and manifest of a project root folder from the home folder's
// cache; nothing for an empty folder key. Every error is ignored.
void remove_project_covers(std::string_view root_folder);

}  // namespace tavo::desktop
