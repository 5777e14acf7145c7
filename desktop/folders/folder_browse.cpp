/*
 * Gathers what the desktop shows while browsing for a shoot: photo statistics, the tree around an
 * opened folder, the child folders of a folder and the list of disks, the last three with a
 * matching conversion to JSON. Apart from `count_folder_images`, folders are read through
 * `list_entries`, and one that cannot be listed leads to zero counts or missing rows, not to an
 * error. `build_folder_tree` also changes state: it grants access to the listed folders that lie
 * under the root. `list_system_volumes` works only from the `VolumeSources` it is handed, which
 * `system_volume_sources` fills from the running system.
 */
#include "desktop/folders/folder_browse.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/core/unicode.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "os/disk_linux.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The type of the entry itself: a link stays `Link` whatever it points to, and each caller decides
// whether to follow it.
enum class EntryType { Directory, Regular, Link, Other };

struct DirEntry {
    std::string name;
    EntryType type;
};

// Lets the `unique_ptr` close the folder on every way out of `list_entries`. A `unique_ptr` does
// not run its deleter on null, so a failed `opendir` never reaches `closedir`.
struct BrowseDirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Takes the type that came with the listing where there is one, which saves a system call per
// entry.
EntryType entry_type(const fs::path& folder, const dirent& e) {
    switch (e.d_type) {
        case DT_DIR:
            return EntryType::Directory;
        case DT_REG:
            return EntryType::Regular;
        case DT_LNK:
            return EntryType::Link;
        case DT_UNKNOWN:
            break;
        default:
            return EntryType::Other;
    }
    // Some file systems do not fill in the type: ask without following a link.
    struct stat st{};
    // An entry can vanish between the listing and this call; it then counts as `Other`, which the
    // code that tests types passes over.
    if (::lstat((folder / e.d_name).c_str(), &st) != 0) return EntryType::Other;
    if (S_ISDIR(st.st_mode)) return EntryType::Directory;
    if (S_ISREG(st.st_mode)) return EntryType::Regular;
    if (S_ISLNK(st.st_mode)) return EntryType::Link;
    return EntryType::Other;
}

// The entries of a folder in listing order, "." and ".." left out, reading at most `limit`
// of them; none when the folder cannot be listed.
std::optional<std::vector<DirEntry>> list_entries(const fs::path& folder,
                                                  std::size_t limit = SIZE_MAX) {
    std::unique_ptr<DIR, BrowseDirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return std::nullopt;
    std::vector<DirEntry> out;
    // The limit counts kept entries, not "." and "..". Which entries fall inside it depends on the
    // file system's order, as nothing is sorted.
    while (out.size() < limit) {
        const dirent* e = ::readdir(dir.get());
        // Null means the end or a read error; either way the entries read so far are returned.
        if (e == nullptr) break;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // The name is copied because the next `readdir` may overwrite the record it points into.
        out.push_back({std::string(name), entry_type(folder, *e)});
    }
    return out;
}

// True for a link to a folder, false for a broken link, since `stat` looks at the target.
bool is_directory_followed(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_followed(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// A folder the export workflow made: it holds a regular file named for that.
bool is_export_output(const fs::path& folder) {
    struct stat st{};
    return ::stat((folder / ".tavo_export_output").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_hidden(std::string_view name) { return name.starts_with('.'); }

enum class PhotoClass { None, Raw, Other };

// Judges by the extension alone, in any letter case; the file is not opened.
PhotoClass photo_class(std::string_view name) {
    const auto ext = file_extension(name);
    if (!ext) return PhotoClass::None;
    const std::string lower = ascii_lowercase(*ext);
    const auto it =
        std::find(kSupportedPhotoExtensions.begin(), kSupportedPhotoExtensions.end(), lower);
    if (it == kSupportedPhotoExtensions.end()) return PhotoClass::None;
    // Relies on the order of `kSupportedPhotoExtensions`: its first `kRawExtensionCount` entries
    // must be the RAW ones. An extension added in the wrong part is counted as the wrong kind.
    return static_cast<std::size_t>(it - kSupportedPhotoExtensions.begin()) < kRawExtensionCount
               ? PhotoClass::Raw
               : PhotoClass::Other;
}

// A 32-bit number as JSON with its shortest decimal form, so 2.8 is written "2.8" and not
// as the wider double nearest to the float.
ordered_json float_json(float value) {
    // The text is read back as a double because JSON numbers are written from doubles: a plain
    // cast of 2.8F would come out as 2.799999952316284.
    std::array<char, 32> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return ordered_json(std::strtod(std::string(buf.data(), res.ptr).c_str(), nullptr));
}

// A root path without its trailing separators ("/" stays).
std::string without_trailing_slashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

// ---------------------------------------------------------------- statistics and tree

FolderPhotoStats folder_photo_stats(const std::string& folder) {
    FolderPhotoStats stats;
    const fs::path base(folder);
    // Looks at the folder's own entries, not at subfolders, and at no more than `kStatsEntryLimit`
    // of them, hidden ones included. Past that size the figures cover only the part that was read.
    const auto entries = list_entries(base, kStatsEntryLimit);
    if (!entries) return stats;
    std::uint64_t bytes = 0;
    for (const DirEntry& e : *entries) {
        if (is_hidden(e.name)) continue;
        const fs::path path = base / e.name;
        struct stat st{};
        // Follows links, so a link to a photo counts as a photo, while a folder named like one
        // does not.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const PhotoClass cls = photo_class(e.name);
        if (cls == PhotoClass::None) continue;
        ++stats.photo_count;
        // `jpeg_count` takes each supported photo that is not RAW, so the two counts add up to
        // `photo_count`.
        ++(cls == PhotoClass::Raw ? stats.raw_count : stats.jpeg_count);
        struct stat own{};
        // Size is taken without following, so a linked photo adds the few bytes of the link and
        // not the size of its target.
        if (::lstat(path.c_str(), &own) == 0) bytes += static_cast<std::uint64_t>(own.st_size);
    }
    // Bytes become units of 1,048,576 rounded to one decimal: 3,000,000 bytes are 2.861, then
    // 28.61, rounded to 29, giving 2.9.
    const float mib = static_cast<float>(bytes) * (1.0F / 1048576.0F);
    stats.total_mb = std::round(mib * 10.0F) / 10.0F;
    return stats;
}

// Rows come in a fixed order: root, its subfolders, its neighbours, then projects. `listed` lets
// the first row for a path win, so a project whose folder is the opened one shows up as "root"
// only.
std::vector<FolderTreeNode> build_folder_tree(const std::string& root_path,
                                              const std::vector<StudioProject>& projects,
                                              GrantedFolders& granted) {
    std::vector<FolderTreeNode> nodes;
    std::set<std::string> listed;
    const fs::path root(root_path);

    if (exists_followed(root)) {
        const fs::path last = fs::path(root_path).filename();
        // "/" and a path ending in "/" have no last component, so such a root shows its whole path
        // as its name.
        const bool normal = !last.empty() && last != "." && last != "..";
        nodes.push_back({normal ? path_text(last) : root_path, root_path, "root",
                         folder_photo_stats(root_path)});
        listed.insert(root_path);
        // The same folder spelled without its trailing "/" is not listed again beside it.
        listed.insert(without_trailing_slashes(root_path));
    }

    // A root that cannot be listed merely adds no subfolders; the neighbours and projects below
    // are still looked up.
    if (const auto entries = list_entries(root)) {
        for (const DirEntry& e : *entries) {
            if (is_hidden(e.name) || is_skipped_dir_name(e.name)) continue;
            const fs::path path = root / e.name;
            if (!is_directory_followed(path) || is_export_output(path)) continue;
            std::string text = path_text(path);
            if (!listed.insert(text).second) continue;
            nodes.push_back(
                {path_text(fs::path(e.name)), text, "subfolder", folder_photo_stats(text)});
        }
    }

    // Trimming matters for the parent: that of "/shoots/wed/" would be "/shoots/wed", and the
    // root's own children would pass for neighbours. "/" has no file name and a bare "wed" no
    // parent, so neither gets any.
    const fs::path trimmed(without_trailing_slashes(root_path));
    if (trimmed.has_filename() && trimmed.has_parent_path()) {
        const fs::path parent = trimmed.parent_path();
        // The limit bounds the work, since a neighbour's photos must be counted before it is known
        // whether it gets a row.
        if (const auto entries = list_entries(parent, kNeighbourEntryLimit)) {
            for (const DirEntry& e : *entries) {
                if (is_hidden(e.name)) continue;
                const fs::path path = parent / e.name;
                if (!is_directory_followed(path)) continue;
                std::string text = path_text(path);
                // Drops the opened folder itself, which is an entry of its parent too.
                if (listed.contains(text)) continue;
                FolderPhotoStats stats = folder_photo_stats(text);
                // Neighbours earn a row only by holding photos directly; subfolders of the root
                // are listed even with none.
                if (stats.photo_count == 0) continue;
                // Must come before the next line, which moves `text` away; the set keeps its own
                // copy.
                listed.insert(text);
                nodes.push_back({path_text(fs::path(e.name)), std::move(text), "subfolder", stats});
            }
        }
    }

    for (const StudioProject& project : projects) {
        // A project whose folder is gone or on an unplugged disk gets no row.
        if (!exists_followed(fs::path(project.root_folder))) continue;
        if (!listed.insert(project.root_folder).second) continue;
        nodes.push_back({project.name, project.root_folder, "project",
                         folder_photo_stats(project.root_folder)});
    }

    // Being listed is not enough for access: neighbours and projects outside the root are shown
    // but not granted here. Both sides are normalized first so that spelling does not decide, and
    // an empty key grants nothing.
    const std::string root_key = normalize_folder_path(root_path);
    if (!root_key.empty()) {
        for (const FolderTreeNode& node : nodes) {
            if (path_lies_under(normalize_folder_path(node.path), root_key))
                grant_folder_access(granted, node.path);
        }
    }
    return nodes;
}

nlohmann::ordered_json folder_tree_to_json(const std::vector<FolderTreeNode>& nodes) {
    // Starts as an array so that no nodes give `[]`; a default-constructed value would be written
    // as `null`.
    ordered_json out = ordered_json::array();
    for (const FolderTreeNode& n : nodes) {
        ordered_json item;
        item["name"] = n.name;
        item["path"] = n.path;
        item["kind"] = n.kind;
        item["photo_count"] = n.stats.photo_count;
        item["raw_count"] = n.stats.raw_count;
        item["jpeg_count"] = n.stats.jpeg_count;
        item["total_mb"] = float_json(n.stats.total_mb);
        out.push_back(std::move(item));
    }
    return out;
}

// ---------------------------------------------------------------- child folders

namespace {

bool is_enterable_folder(const fs::path& folder, std::string_view name) {
    // The name tests run first because the last one asks the file system.
    return !is_hidden(name) && !is_skipped_dir_name(name) && !is_export_output(folder / name);
}

bool is_counted_photo(std::string_view name) {
    return !is_passed_over_entry(name) && photo_class(name) != PhotoClass::None;
}

// The quick look into one child folder: whether it has subfolders a walk would enter, and
// its photos with those of up to eight subfolders, unless the count gives up.
void quick_scan(const fs::path& child, ChildFolder& out) {
    const auto entries = list_entries(child);
    if (!entries) {
        // An unreadable child reports 0, whereas a count that was given up leaves the value unset.
        out.image_count = 0;
        return;
    }
    std::uint64_t count = 0;
    bool gave_up = false;
    std::vector<fs::path> held;
    for (const DirEntry& e : *entries) {
        // Both questions are settled here. Until a subfolder is found the loop runs on even after
        // the count gave up, because `has_subfolders` still needs its answer.
        if (out.has_subfolders && gave_up) break;
        if (e.type == EntryType::Directory) {
            if (!is_enterable_folder(child, e.name)) continue;
            out.has_subfolders = true;
            // Subfolders are held back until the child's own entries are done, so none is opened
            // if those already end the count.
            if (held.size() < kChildSubfolderLimit)
                held.push_back(child / e.name);
            else
                gave_up = true;
        } else if (e.type == EntryType::Regular && !gave_up && is_counted_photo(e.name)) {
            // Exactly `kChildImageLimit` photos still give a number; one more ends the count.
            if (count < kChildImageLimit)
                ++count;
            else
                gave_up = true;
        }
    }
    for (const fs::path& sub : held) {
        if (gave_up) break;
        const auto inner = list_entries(sub);
        // An unreadable subfolder adds nothing and does not spoil the count.
        if (!inner) continue;
        for (const DirEntry& e : *inner) {
            // Photos a level further down are not read, so a folder there would make the sum too
            // low; no number is given instead.
            if (e.type == EntryType::Directory && is_enterable_folder(sub, e.name)) {
                gave_up = true;
                break;
            }
            if (e.type == EntryType::Regular && is_counted_photo(e.name)) {
                if (count >= kChildImageLimit) {
                    gave_up = true;
                    break;
                }
                ++count;
            }
        }
    }
    if (!gave_up) out.image_count = count;
}

}  // namespace

std::vector<ChildFolder> list_child_folders(std::string_view dir_path) {
    const fs::path folder{std::string(trim_unicode_white_space(dir_path))};
    const auto entries = list_entries(folder);
    if (!entries) return {};
    std::vector<std::pair<std::string, ChildFolder>> keyed;
    for (const DirEntry& e : *entries) {
        const fs::path path = folder / e.name;
        if (e.type == EntryType::Link) {
            // A link to a folder is listed here, but `quick_scan` does not follow the links it
            // finds inside a child.
            if (!is_directory_followed(path)) continue;
        } else if (e.type != EntryType::Directory) {
            continue;
        }
        // The "$" test covers system folders such as "$RECYCLE.BIN" on cards and disks used with
        // Windows.
        if (e.name.starts_with('.') || e.name.starts_with('$') || is_skipped_dir_name(e.name) ||
            is_export_output(path))
            continue;
        ChildFolder child;
        // Only the shown name is brought to form C. The path keeps the spelling on disk, since a
        // file system may treat the two forms as different names.
        child.name = to_nfc_string(path_text(fs::path(e.name)));
        child.path = path_text(path);
        quick_scan(path, child);
        // Worked out once per child instead of in every comparison of the sort.
        std::string key = unicode_lowercase(child.name);
        keyed.emplace_back(std::move(key), std::move(child));
    }
    // Plain text order, so "Day10" comes before "Day2". Names that differ only in case have equal
    // keys and keep their listing order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ChildFolder> out;
    out.reserve(keyed.size());
    for (auto& [key, child] : keyed) out.push_back(std::move(child));
    return out;
}

nlohmann::ordered_json child_folders_to_json(const std::vector<ChildFolder>& children) {
    ordered_json out = ordered_json::array();
    for (const ChildFolder& c : children) {
        ordered_json item;
        item["name"] = c.name;
        item["path"] = c.path;
        item["has_subfolders"] = c.has_subfolders;
        // The key is left out when the count gave up, so a reader can tell "not known" from 0.
        if (c.image_count) item["image_count"] = *c.image_count;
        out.push_back(std::move(item));
    }
    return out;
}

std::uint64_t count_folder_images(const std::string& folder) {
    std::size_t count = 0;
    std::vector<std::string> samples;
    // The walk stops counting at `kWalkPhotoLimit`, so 25,000 can also mean more. It insists on
    // collecting samples, which are dropped here.
    walk_photo_folder(fs::path(folder), 0, count, samples);
    return count;
}

// ---------------------------------------------------------------- volumes

std::string volume_usage_label(std::uint64_t used_gb, std::uint64_t total_gb) {
    // An unknown size gives no label. Otherwise 12 of 64 reads "12/64 GB", 250 of 931 reads "250
    // GB/1 TB" since 1431 / 1000 is 1, and 1500 of 3725 reads "1.5/4 TB".
    if (total_gb == 0) return "";
    if (total_gb < 900) return fmt::format("{}/{} GB", used_gb, total_gb);
    const std::uint64_t total_tb = std::max<std::uint64_t>(1, (total_gb + 500) / 1000);
    if (used_gb < 1000) return fmt::format("{} GB/{} TB", used_gb, total_tb);
    std::string used = fmt::format("{:.1f}", static_cast<double>(used_gb) / 1000.0);
    // 2000 formats as "2.0" and is shortened to "2".
    if (used.ends_with(".0")) used.resize(used.size() - 2);
    return fmt::format("{}/{} TB", used, total_tb);
}

namespace {

// File systems reached over a network or made up by the system: their volumes are not
// offered as local disks.
bool is_non_local_type(std::string_view name) {
    const std::string type = ascii_lowercase(name);
    static constexpr std::array<std::string_view, 12> kTypes = {
        "nfs",   "nfs4",  "ftp",    "cifs",  "smbfs",  "smb3",
        "afpfs", "devfs", "webdav", "davfs", "autofs", "fuse.sshfs"};
    // The whole name must match: "fuse.sshfs" is on the list, but other "fuse." types still count
    // as local.
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

struct MountRecord {
    // Kept as the mount table spells it, because the space query takes this path; the map key is
    // the normalized form.
    std::string mount_point;
    bool local = true;
};

struct VolumeStats {
    std::uint64_t used_gb = 0;
    std::uint64_t total_gb = 0;
    std::string label;
};

VolumeStats stats_of(const VolumeSources& sources, const MountRecord* record) {
    VolumeStats stats;
    if (record == nullptr || !sources.space) return stats;
    const auto space = sources.space(record->mount_point);
    if (!space) return stats;
    // Used is whatever is not available, so blocks reserved for the administrator count as used.
    // The comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t used = space->total_bytes > space->available_bytes
                                   ? space->total_bytes - space->available_bytes
                                   : 0;
    // Shifting by 30 divides by 1,073,741,824 and rounds down: a disk of 1,000,000,000,000 bytes
    // gives 931.
    stats.total_gb = space->total_bytes >> 30;
    stats.used_gb = used >> 30;
    stats.label = volume_usage_label(stats.used_gb, stats.total_gb);
    return stats;
}

}  // namespace

std::vector<SystemVolume> list_system_volumes(const VolumeSources& sources) {
    // A later mount on the same folder hides the earlier one.
    std::map<std::string, MountRecord> mounts;
    // Without a mount table there are no records: entries of the volume folders then appear
    // without sizes, and those of the mount folders not at all.
    if (sources.mountinfo) {
        for (const os::MountEntry& m : os::parse_mountinfo(*sources.mountinfo)) {
            mounts[normalize_folder_path(m.mount_point)] = {m.mount_point,
                                                            !is_non_local_type(m.fs_type)};
        }
    }
    // The returned pointer goes into `mounts`, which must not be changed from here on.
    const auto record_of = [&](const std::string& path) -> const MountRecord* {
        const auto it = mounts.find(normalize_folder_path(path));
        return it == mounts.end() ? nullptr : &it->second;
    };

    std::vector<SystemVolume> out;
    std::set<std::string> seen;
    const auto add_entries = [&](const std::string& base, bool mounted_only) {
        const auto entries = list_entries(fs::path(base));
        if (!entries) return;
        for (const DirEntry& e : *entries) {
            if (is_hidden(e.name) || e.name.find("TimeMachine") != std::string::npos) continue;
            const std::string path = path_text(fs::path(base) / e.name);
            const MountRecord* record = record_of(path);
            if (record != nullptr && !record->local) continue;
            // A plain folder in "/mnt" is no disk. This also keeps "/media/" plus the user name,
            // which holds volumes, from being listed as one, unless something is mounted there.
            if (mounted_only && record == nullptr) continue;
            // Checked last, so a path is marked as seen only once it really gets a row.
            if (!seen.insert(normalize_folder_path(path)).second) continue;
            const VolumeStats stats = stats_of(sources, record);
            out.push_back({to_nfc_string(path_text(fs::path(e.name))), path, stats.used_gb,
                           stats.total_gb, stats.label, true});
        }
    };
    for (const std::string& base : sources.volume_folders) add_entries(base, false);
    for (const std::string& base : sources.mount_folders) add_entries(base, true);

    const MountRecord* system = record_of("/");
    // The row appears even when "/" has no record, then without sizes; it is dropped only when the
    // root is mounted from a non-local file system. It opens the home folder but shows the space
    // of "/".
    if (system == nullptr || system->local) {
        const VolumeStats stats = stats_of(sources, system);
        out.push_back({to_nfc_string(sources.system_name), sources.home, stats.used_gb,
                       stats.total_gb, stats.label, false});
    }

    std::stable_sort(out.begin(), out.end(), [](const SystemVolume& a, const SystemVolume& b) {
        // Removable disks come first, so a plugged-in card stands above the system row.
        if (a.is_removable != b.is_removable) return a.is_removable;
        return a.name < b.name;
    });
    return out;
}

VolumeSources system_volume_sources() {
    VolumeSources sources;
    // Read to the end as a stream because files under /proc do not report their size. If it cannot
    // be opened, `mountinfo` stays unset.
    if (std::ifstream in("/proc/self/mountinfo"); in) {
        std::ostringstream text;
        text << in.rdbuf();
        sources.mountinfo = text.str();
    }
    sources.space = [](const std::string& mount_point) -> std::optional<MountSpace> {
        struct statvfs st{};
        if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
        // Both block counts are in units of `f_frsize`, not `f_bsize`. The product is formed in
        // 128 bits because two 64-bit factors can overflow, and `clamp` then caps it at the
        // largest 64-bit value.
        const auto unit = static_cast<unsigned __int128>(st.f_frsize);
        const unsigned __int128 total = unit * st.f_blocks;
        const unsigned __int128 avail = unit * st.f_bavail;
        const auto clamp = [](unsigned __int128 v) {
            return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v);
        };
        return MountSpace{clamp(total), clamp(avail)};
    };
    std::string user;
    // There may be no entry for the user id, as in some containers. The name is copied at once
    // because the record lies in storage that later calls reuse.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr)
        user = pw->pw_name;
    // With no user name these paths would end in a bare "/" and name the parent folders, so the
    // list stays empty.
    if (!user.empty()) {
        sources.volume_folders = {"/media/" + user, "/run/media/" + user};
    }
    sources.mount_folders = {"/media", "/mnt"};
    // The system row opens the home folder, so it carries that name, not the computer's.
    sources.system_name = "Home";
    // An unset and an empty home both become "/", so the system row always has a folder to open.
    sources.home = user_home_folder().value_or("/");
    if (sources.home.empty()) sources.home = "/";
    return sources;
}

nlohmann::ordered_json volumes_to_json(const std::vector<SystemVolume>& volumes) {
    ordered_json out = ordered_json::array();
    for (const SystemVolume& v : volumes) {
        ordered_json item;
        item["name"] = v.name;
        item["path"] = v.path;
        item["used_gb"] = v.used_gb;
        item["total_gb"] = v.total_gb;
        // Empty when the size is unknown, with both numbers 0, so the label tells a missing size
        // from an empty disk.
        item["usage_label"] = v.usage_label;
        item["is_removable"] = v.is_removable;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace tavo::desktop
