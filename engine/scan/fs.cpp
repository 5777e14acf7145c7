#include "engine/scan/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "engine/scan/walk.hpp"
#include "image/file_type.hpp"
#include "os/write_temporaries.hpp"

namespace tavo::engine::scan {

namespace {

constexpr const char* kTarget = "tavo_revera_engin::scan::fs";

std::optional<base::Timestamp> timestamp_of(const struct statx_timestamp& t) {
    using namespace std::chrono;
    return base::Timestamp(seconds(t.tv_sec) + nanoseconds(t.tv_nsec));
}

std::string shown(const std::optional<base::Timestamp>& t) {
    return t ? base::format_rfc3339(*t) : std::string("none");
}

// The name the entry filter judges: the final component, the whole path when there is
// none, and the empty text when it is not UTF-8.
std::string_view filter_name(const WalkEntry& entry) {
    const auto name = entry.file_name();
    const std::string_view text = name ? *name : std::string_view(entry.path);
    return base::is_valid_utf8(text) ? text : std::string_view();
}

bool enters_folder(std::string_view name, bool recursive) {
    if (!recursive) return false;
    return name.empty() || (!name.starts_with('.') && !name.ends_with(".lrcat"));
}

// A Mac writes a companion "._NAME" holding the resource fork and Finder data beside
// every file it copies onto a card; it carries the photo's extension but no image, and
// taken as a photo it would only fail its scan. Its first bytes are the AppleDouble
// signature, which tells it from a photo that merely has such a name.
bool is_mac_companion(const WalkEntry& entry, std::string_view name) {
    if (!name.starts_with("._")) return false;
    const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    unsigned char head[4] = {};
    ssize_t got = 0;
    while (got < 4) {
        const ssize_t n = ::read(fd, head + got, sizeof head - static_cast<std::size_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    return got == 4 && head[0] == 0x00 && head[1] == 0x05 && head[2] == 0x16 && head[3] == 0x07;
}

// The photo file behind a walk entry that passed the filter, or nothing.
std::optional<AssetFile> asset_file(const WalkEntry& entry, std::string_view name) {
    if (!base::is_valid_utf8(entry.path)) return std::nullopt;
    const auto kind = image::file_type_of_path(std::filesystem::path(entry.path));
    if (!kind) return std::nullopt;
    if (is_mac_companion(entry, name)) {
        TAVO_DEBUG(kTarget, "Skipping macOS metadata companion {}", entry.path);
        return std::nullopt;
    }
    struct statx st{};
    if (::statx(AT_FDCWD, entry.path.c_str(), 0, STATX_MTIME | STATX_BTIME, &st) != 0)
        return std::nullopt;
    AssetFile file{entry.path, *kind, std::nullopt, std::nullopt};
    if ((st.stx_mask & STATX_MTIME) != 0) file.modified = timestamp_of(st.stx_mtime);
    if ((st.stx_mask & STATX_BTIME) != 0) file.created = timestamp_of(st.stx_btime);
    TAVO_INFO(kTarget, "Found file at '{}', type: {}, modified: {}, created: {}", file.path,
              file.kind.name(), shown(file.modified), shown(file.created));
    return file;
}

}  // namespace

std::string_view base_path(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // "..", ".hidden" and names without a dot have no extension.
    if (name == ".." || dot == std::string_view::npos || dot == 0) return path;
    return path.substr(0, path.size() - (name.size() - dot));
}

namespace {

// The walk both listings share; they differ in whether sub-folders are entered and
// whether files whose name begins with "." are taken. `notes`, when given, receives what
// the walk could not see.
base::Result<std::vector<AssetFile>> list_photo_files(const std::filesystem::path& folder,
                                                      bool recursive, bool hidden_files,
                                                      ProjectWalk* notes = nullptr) {
    TAVO_INFO(kTarget, "Beginning project dir walk for path {}", folder.string());
    std::vector<AssetFile> files;
    FolderWalker walker(folder.native());
    while (auto item = walker.next()) {
        const auto* entry = std::get_if<WalkEntry>(&*item);
        if (entry == nullptr) {
            const auto& error = std::get<WalkError>(*item);
            // A file that vanished meanwhile is simply gone; anything else hides what may
            // still be there.
            const bool vanished = error.os_error == ENOENT && error.operation == "read metadata of";
            if (notes != nullptr && !error.at_root && !vanished)
                notes->unreadable.emplace_back(error.path, error.message());
            continue;
        }
        TAVO_DEBUG(kTarget, "Applying filters to entry {}", entry->path);
        const std::string_view name = filter_name(*entry);
        switch (entry->kind) {
            case EntryKind::Directory:
                if (!entry->is_root() && !enters_folder(name, recursive)) walker.skip_current_dir();
                break;
            case EntryKind::File:
                if (notes != nullptr && !base::is_valid_utf8(entry->path)) {
                    if (notes->non_utf8_names++ == 0)
                        notes->first_non_utf8 = base::utf8_lossy(entry->path);
                    break;
                }
                // A killed write of a sidecar or of a photo's metadata left its temporary
                // file here; nothing of the system's own stays behind in a photo folder.
                if (notes != nullptr && name.starts_with('.')) {
                    auto removed = os::remove_stale_write_temporary(entry->path);
                    if (!removed.ok()) {
                        TAVO_WARN(kTarget, "{}", removed.error().chain());
                    } else if (*removed) {
                        TAVO_INFO(kTarget, "Removed the temporary file of an interrupted write {}",
                                  entry->path);
                        ++notes->removed_temporaries;
                        break;
                    }
                }
                if (hidden_files || name.empty() || !name.starts_with('.')) {
                    if (auto file = asset_file(*entry, name)) files.push_back(std::move(*file));
                }
                break;
            case EntryKind::Symlink:
            case EntryKind::Other:
                // Never listed; a root that links to a folder is still walked.
                break;
        }
    }
    if (const auto& error = walker.root_error())
        return error->to_error().context(
            fmt::format("Failed to scan directory {} for assets", folder.string()));
    return files;
}

}  // namespace

base::Result<std::vector<AssetFile>> list_asset_files(const std::filesystem::path& folder,
                                                      bool recursive) {
    TAVO_DEBUG(kTarget, "Spawned blocking thread to scan directory for assets");
    return list_photo_files(folder, recursive, false);
}

base::Result<ProjectWalk> walk_project_dir(const std::filesystem::path& folder) {
    ProjectWalk walk;
    TAVO_TRY(walk.files, list_photo_files(folder, true, true, &walk));
    return walk;
}

os::VolumeNaming naming_by_lookup(const std::vector<AssetFile>& files) {
    std::unordered_set<std::string> listed;
    listed.reserve(files.size());
    for (const auto& f : files) listed.insert(f.path);
    os::VolumeNaming naming;
    for (const auto& f : files) {
        const std::filesystem::path path(f.path);
        std::string other = path.filename().native();
        bool changed = false;
        for (char& c : other) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
                changed = true;
            } else if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
                changed = true;
            }
        }
        const std::filesystem::path swapped = path.parent_path() / other;
        if (!changed || listed.contains(swapped.native())) continue;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) continue;
        naming.folds_case = ::stat(swapped.c_str(), &st) == 0;
        return naming;
    }
    return naming;
}

void respell_as_stored(std::vector<AssetFile>& files, const std::vector<std::string>& stored_files,
                       const std::vector<std::string>& stored_assets,
                       const os::VolumeNaming& naming) {
    if (!naming.folds_case || (stored_files.empty() && stored_assets.empty())) return;
    std::unordered_set<std::string> listed;
    listed.reserve(files.size());
    for (const auto& f : files) listed.insert(f.path);
    // A stored spelling by its folded form; a form that two stored spellings share is left
    // alone (empty).
    const auto by_fold = [&](const std::vector<std::string>& paths) {
        std::unordered_map<std::string, std::string> out;
        out.reserve(paths.size());
        for (const auto& p : paths) {
            auto [at, fresh] = out.try_emplace(os::compared_name(naming, p), p);
            if (!fresh && at->second != p) at->second.clear();
        }
        return out;
    };
    const auto stored_file = by_fold(stored_files);
    const auto stored_asset = by_fold(stored_assets);
    // What each walked file would become, then how many walked files would become each.
    std::vector<std::string> wanted(files.size());
    std::unordered_map<std::string, std::size_t> takers;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i].path;
        const std::string folded = os::compared_name(naming, path);
        if (auto f = stored_file.find(folded); f != stored_file.end()) {
            if (!f->second.empty() && f->second != path && !listed.contains(f->second))
                wanted[i] = f->second;
        } else {
            const std::string_view base = base_path(path);
            const auto a = stored_asset.find(os::compared_name(naming, base));
            if (a != stored_asset.end() && !a->second.empty() && a->second != base) {
                std::string respelled = a->second + path.substr(base.size());
                if (!listed.contains(respelled)) wanted[i] = std::move(respelled);
            }
        }
        if (!wanted[i].empty()) ++takers[wanted[i]];
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (wanted[i].empty() || takers[wanted[i]] != 1) continue;
        TAVO_DEBUG(kTarget, "The volume lists {} as {}, as stored", wanted[i], files[i].path);
        files[i].path = std::move(wanted[i]);
    }
}

std::vector<FoundAsset> group_asset_files(std::vector<AssetFile> files) {
    std::unordered_map<std::string, std::vector<AssetFile>> groups;
    for (auto& file : files) {
        std::string key(base_path(file.path));
        groups[std::move(key)].push_back(std::move(file));
    }
    std::vector<std::pair<std::string, std::vector<AssetFile>>> sorted(
        std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
    // std::string compares its bytes as unsigned values: byte order, prefixes first.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<FoundAsset> out;
    out.reserve(sorted.size());
    for (auto& [path, group] : sorted) {
        FoundAsset found;
        found.asset.id = base::Uuid::new_v4();
        found.asset.path = std::move(path);
        found.files = std::move(group);
        TAVO_DEBUG(kTarget, "Creating all new asset and {} files for asset {} ({})",
                   found.files.size(), found.asset.path, found.asset.id.to_simple());
        out.push_back(std::move(found));
    }
    return out;
}

boost::asio::awaitable<base::Result<std::vector<FoundAsset>>> scan_dir_for_assets(
    base::BlockingPool& blocking, std::filesystem::path folder, bool recursive) {
    // Wrapped so that a failed worker (an exception) stays apart from a folder that
    // could not be read.
    struct Listed {
        base::Result<std::vector<AssetFile>> files;
    };
    auto job = [folder, recursive] { return Listed{list_asset_files(folder, recursive)}; };
    auto listed = co_await base::run_blocking(blocking, std::move(job), "scan_dir_for_assets");

    std::vector<AssetFile> files;
    if (!listed.ok()) {
        TAVO_WARN(kTarget, "Failed to complete the scan of directory {} for assets: {}",
                  folder.string(), listed.error().chain());
    } else if (!listed->files.ok()) {
        co_return std::move(listed->files).error();
    } else {
        files = std::move(listed->files).value();
    }
    auto found = group_asset_files(std::move(files));
    TAVO_INFO(kTarget, "Found {} assets when scanning path {}", found.size(), folder.string());
    co_return found;
}

}  // namespace tavo::engine::scan
