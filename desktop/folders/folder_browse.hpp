#pragma once
// Browsing the user's disks before a folder is opened for culling: the folder panel's tree
// around a chosen root, the child folders of any folder with a bounded photo count, the
// recursive photo count and the mounted volumes. Every walk here only reads the disk, is
// bounded, and treats what it cannot read as empty.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/core/path_policy.hpp"
#include "desktop/folders/projects.hpp"

namespace tavo::desktop {

// The photos directly in one folder, from at most its first 1,000 entries.
struct FolderPhotoStats {
    std::uint64_t photo_count = 0;
    std::uint64_t raw_count = 0;
    std::uint64_t jpeg_count = 0;
    float total_mb = 0.0F;  // MiB, rounded to one decimal
};

inline constexpr std::size_t kStatsEntryLimit = 1000;
inline constexpr std::size_t kNeighbourEntryLimit = 24;

FolderPhotoStats folder_photo_stats(const std::string& folder);

struct FolderTreeNode {
    std::string name;
    std::string path;
    std::string kind;  // "root", "subfolder" or "project"
    FolderPhotoStats stats;
};

// The panel's list: the root, its subfolders, photo-holding folders beside it and the
// projects' folders, in that order. Nodes inside the root are granted.
std::vector<FolderTreeNode> build_folder_tree(const std::string& root_path,
                                              const std::vector<StudioProject>& projects,
                                              GrantedFolders& granted);

nlohmann::ordered_json folder_tree_to_json(const std::vector<FolderTreeNode>& nodes);

struct ChildFolder {
    std::string name;  // form C
    std::string path;
    bool has_subfolders = false;
    std::optional<std::uint64_t> image_count;  // none when the quick count gave up
};

inline constexpr std::size_t kChildSubfolderLimit = 8;
inline constexpr std::uint64_t kChildImageLimit = 250;

// The listable child folders of `dir_path` (trimmed), sorted by their lower-cased names.
std::vector<ChildFolder> list_child_folders(std::string_view dir_path);

nlohmann::ordered_json child_folders_to_json(const std::vector<ChildFolder>& children);

// The photos below a folder by the walk's rules and bounds; 0 when it cannot be read.
std::uint64_t count_folder_images(const std::string& folder);

// ---------------------------------------------------------------- volumes

// What the front-end shows of a volume's use: "{used}/{total} GB" below 900 GiB, else in
// TB; empty for a capacity of 0 GiB.
std::string volume_usage_label(std::uint64_t used_gb, std::uint64_t total_gb);

struct SystemVolume {
    std::string name;
    std::string path;
    std::uint64_t used_gb = 0;
    std::uint64_t total_gb = 0;
    std::string usage_label;
    bool is_removable = true;
};

// A mounted file system's space as the system reports it.
struct MountSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

// Where the volume list is read from. On Linux removable and extra disks are mounted in
// per-user folders (udisks puts them in /media/<user> or /run/media/<user>); the system
// volume is the mount of "/".
struct VolumeSources {
    std::optional<std::string> mountinfo;  // the mount table's text; none: unavailable
    std::function<std::optional<MountSpace>(const std::string& mount_point)> space;
    // Folders whose entries are volumes; an entry without a mount is still listed.
    std::vector<std::string> volume_folders;
    // Folders whose entries are listed only when they are mount points themselves.
    std::vector<std::string> mount_folders;
    std::string system_name;  // the name shown for the system volume
    std::string home;         // the system volume's path
};

// The sources of this machine: /proc/self/mountinfo, statvfs, the user's media folders,
// /media and /mnt, the host name and the home folder.
VolumeSources system_volume_sources();

// Removable volumes first, then by name.
std::vector<SystemVolume> list_system_volumes(const VolumeSources& sources);

nlohmann::ordered_json volumes_to_json(const std::vector<SystemVolume>& volumes);

}  // namespace tavo::desktop
