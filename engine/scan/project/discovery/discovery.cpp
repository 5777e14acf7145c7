#include "engine/scan/project/discovery/discovery.hpp"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string_view>
#include <unordered_map>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/project/discovery/persistence.hpp"
#include "engine/scan/project/discovery/pseudo_index.hpp"

namespace tavo::engine::scan::project::discovery {
namespace {

constexpr const char* kTarget = kDiscoveryTarget;
constexpr const char* kNoAssets =
    "No assets were found in discovery; empty directory or faulty media";

data::File new_file(const base::Uuid& asset_id, const FilePrototype& prototype) {
    return data::File{base::Uuid::new_v4(), asset_id,           prototype.path, prototype.kind,
                      std::nullopt,         prototype.modified, std::nullopt};
}

// Whether `path` is `folder` itself or lies below it.
bool at_or_below(std::string_view path, std::string_view folder) {
    if (!path.starts_with(folder)) return false;
    return path.size() == folder.size() || path[folder.size()] == '/' || folder.ends_with('/');
}

// A folder the walk could not read may still hold every photo stored under it (a card
// reader that dropped one folder, a permission change): those stored assets are taken out
// of reconciliation, so nothing of them is deleted, changed or scanned. Walked groups in
// the same folder (a folder that failed half-way) are reconciled as usual.
void keep_unreadable(const data::Project& project,
                     const std::vector<std::pair<std::string, std::string>>& unreadable,
                     StoredAssets& stored, const FileGroups& walked) {
    if (unreadable.empty()) return;
    auto hidden_by = [&](const AssetGroup& group) -> const std::string* {
        for (const auto& [folder, reason] : unreadable) {
            if (at_or_below(group.asset.path, folder)) return &folder;
            for (const auto& f : group.files)
                if (at_or_below(f.path, folder)) return &folder;
        }
        return nullptr;
    };
    std::unordered_map<std::string, std::size_t> kept;
    for (auto it = stored.by_path.begin(); it != stored.by_path.end();) {
        const std::string* folder = hidden_by(it->second);
        if (folder == nullptr || walked.contains(it->first)) {
            ++it;
            continue;
        }
        ++kept[*folder];
        it = stored.by_path.erase(it);
    }
    std::erase_if(stored.shadowed, [&](const AssetGroup& g) { return hidden_by(g) != nullptr; });
    for (const auto& [folder, reason] : unreadable)
        TAVO_WARN(kTarget,
                  "Could not read folder {} of project {} ({}); its {} stored photo(s) are "
                  "kept as they are",
                  folder, project.id, reason, kept[folder]);
}

// The file the desktop leaves in every folder it exports into.
constexpr const char* kExportMarker = ".tavo_export_output";

// The folder part of a path: its text up to the last "/".
std::string_view folder_of(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

// Which folders below a project's root are export folders: a folder holding the export
// marker (a regular file, links followed), and everything below it. Each folder is looked
// at once.
class ExportFolders {
  public:
    explicit ExportFolders(std::string_view root) : m_root(root) {
        while (m_root.size() > 1 && m_root.ends_with('/')) m_root.pop_back();
    }

    // The topmost export folder that holds `path` (a file or an asset path), or none.
    const std::string* holding(std::string_view path) {
        const std::string& found = folder(folder_of(path));
        return found.empty() ? nullptr : &found;
    }

    // The export folders met, each with how many stored photos it held.
    std::map<std::string, std::size_t>& met() { return m_met; }

  private:
    const std::string& folder(std::string_view dir) {
        static const std::string kNone;
        // The root itself is what the user chose as the project: it is never left out.
        if (dir.size() <= m_root.size() || !at_or_below(dir, m_root)) return kNone;
        const auto cached = m_cache.find(std::string(dir));
        if (cached != m_cache.end()) return cached->second;
        std::string answer = folder(folder_of(dir));
        if (answer.empty()) {
            struct stat st{};
            const std::string marker = std::string(dir) + "/" + kExportMarker;
            if (::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                answer = std::string(dir);
                m_met.try_emplace(answer, 0);
            }
        }
        return m_cache.emplace(std::string(dir), std::move(answer)).first->second;
    }

    std::string m_root;
    std::unordered_map<std::string, std::string> m_cache;
    std::map<std::string, std::size_t> m_met;
};

// The files the walk found in export folders are not the project's photos (the desktop
// and the vision tool leave them out too); they and what the walk could not read there
// are dropped before anything is reconciled.
void drop_exported_files(ExportFolders& exports, scan::ProjectWalk& walk) {
    std::erase_if(walk.files,
                  [&](const FilePrototype& f) { return exports.holding(f.path) != nullptr; });
    std::erase_if(walk.unreadable,
                  [&](const auto& entry) { return exports.holding(entry.first + "/") != nullptr; });
}

// Stored photos inside an export folder are dropped as for a deleted folder, since no
// walked group matches them any more; one line per folder says so.
void report_export_folders(const data::Project& project, ExportFolders& exports,
                           const StoredAssets& stored) {
    for (const auto& [path, group] : stored.by_path) {
        if (const std::string* folder = exports.holding(group.asset.path)) ++exports.met()[*folder];
    }
    for (const auto& [folder, dropped] : exports.met())
        TAVO_INFO(kTarget,
                  "Leaving out folder {} of project {}: it holds the export-output marker {}; "
                  "its {} stored photo(s) are dropped",
                  folder, project.id, kExportMarker, dropped);
}

}  // namespace

FileGroups group_prototypes(std::vector<FilePrototype> prototypes) {
    FileGroups groups;
    for (auto& p : prototypes) {
        auto [it, inserted] = groups.try_emplace(std::string(scan::base_path(p.path)));
        if (inserted) it->second.reserve(3);
        it->second.push_back(std::move(p));
    }
    return groups;
}

NewAssets find_new_assets(FileGroups file_groups, ExistingGroups existing,
                          const base::Uuid& project_id) {
    base::log::Span span(base::log::Level::Info, kTarget, "find_new_assets");
    NewAssets out;
    std::size_t new_assets = 0;
    std::size_t new_files = 0;
    for (auto& [key, prototypes] : file_groups) {
        const auto found = existing.find(key);
        if (found != existing.end()) {
            AssetGroup group = std::move(found->second);
            existing.erase(found);
            bool changed = false;
            for (const auto& p : prototypes) {
                data::File* stored = nullptr;
                for (auto& f : group.files) {
                    if (f.path == p.path) {
                        stored = &f;
                        break;
                    }
                }
                if (stored != nullptr) {
                    if (stored->modified != p.modified) {
                        stored->modified = p.modified;
                        changed = true;
                    }
                    continue;
                }
                group.files.push_back(new_file(group.asset.id, p));
                ++new_files;
                TAVO_DEBUG(kTarget, "Adding new file {} to existing asset {}", p.path,
                           group.asset.id);
                changed = true;
            }
            if (changed) {
                std::vector<data::File> sources;
                sources.reserve(group.files.size());
                for (auto& f : group.files) {
                    if (f.style_id)
                        out.stale_renders.push_back(std::move(f));
                    else
                        sources.push_back(std::move(f));
                }
                group.files = std::move(sources);
                group.asset.status = data::AssetStatus::UNDEFINED;
                out.altered.push_back(group.asset.id);
                out.write.push_back(std::move(group));
            } else if (!group.asset.status.is_empty()) {
                TAVO_DEBUG(kTarget, "Skipping unchanged asset {}", group.asset.id);
                out.unchanged.push_back(std::move(group));
            } else {
                out.write.push_back(std::move(group));
            }
            continue;
        }

        TAVO_TRACE("tavo_ai_data::asset", "Creating quick asset for file {}", key);
        AssetGroup group;
        group.asset.id = base::Uuid::new_v4();
        group.asset.project_id = project_id;
        group.asset.path = key;
        group.asset.status = data::AssetStatus::UNDEFINED;
        group.files.reserve(prototypes.size());
        for (const auto& p : prototypes) group.files.push_back(new_file(group.asset.id, p));
        ++new_assets;
        new_files += group.files.size();
        TAVO_DEBUG(kTarget, "Creating all new asset and {} files for asset {}", group.files.size(),
                   group.asset.id);
        out.write.push_back(std::move(group));
    }
    TAVO_INFO(kTarget, "Got {} new assets and {} new files for project {}", new_assets, new_files,
              project_id);
    return out;
}

base::Result<DiscoveryLists> reconcile(const data::Project& project,
                                       const DiscoveryServices& services, scan::ProjectWalk walk,
                                       std::chrono::steady_clock::time_point started) {
    if (walk.non_utf8_names > 0)
        TAVO_WARN(kTarget,
                  "Skipped {} file(s) of project {} whose name is not valid UTF-8, the first: {}",
                  walk.non_utf8_names, project.id, walk.first_non_utf8);
    ExportFolders exports(project.path);
    drop_exported_files(exports, walk);
    // Nothing walked: an empty, unmounted or unreadable card must not wipe the project, so
    // this is decided before anything is deleted.
    if (walk.files.empty()) return base::Error(kNoAssets);

    auto pool = services.pool;
    TAVO_DEBUG(kTarget, "Resolving overlapping assets from the database for project {}",
               project.id);
    TAVO_TRY(StoredAssets stored, assets_in_project(project, pool));
    {
        // A volume may list names in another case than it stores them (lowntfs-3g with
        // ignore_case lists lower case): the walked names are matched as it compares them.
        std::vector<std::string> stored_files, stored_assets;
        for (const auto& [path, group] : stored.by_path) {
            stored_assets.push_back(path);
            for (const auto& f : group.files) stored_files.push_back(f.path);
        }
        scan::respell_as_stored(walk.files, stored_files, stored_assets,
                                scan::naming_by_lookup(walk.files));
    }
    FileGroups file_groups = group_prototypes(std::move(walk.files));
    report_export_folders(project, exports, stored);
    keep_unreadable(project, walk.unreadable, stored, file_groups);
    TAVO_TRY_VOID(delete_outdated_records(project, pool, stored, file_groups, services.events.get(),
                                          services.preview_roots));

    NewAssets found =
        find_new_assets(std::move(file_groups), std::move(stored.by_path), project.id);
    TAVO_TRY_VOID(delete_stale_styled_renders(project, pool, std::move(found.stale_renders),
                                              services.render_roots));

    // The index is computed over one list, the write list first; a failure leaves every
    // asset's index as it was.
    const std::size_t write_count = found.write.size();
    std::vector<AssetGroup> all = std::move(found.write);
    all.reserve(write_count + found.unchanged.size());
    for (auto& g : found.unchanged) all.push_back(std::move(g));
    if (auto indexed = pseudo_index::generate(all); !indexed.ok())
        TAVO_WARN(kTarget, "Failed to generate pseudo capture time: `{}`", indexed.error().chain());
    DiscoveryLists lists;
    lists.write.assign(
        std::make_move_iterator(all.begin()),
        std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(write_count)));
    lists.unchanged.assign(
        std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(write_count)),
        std::make_move_iterator(all.end()));

    TAVO_TRY_VOID(persist_relationship(project, pool, lists.write, lists.unchanged, stored.as_read,
                                       found.altered));

    if (lists.write.empty() && lists.unchanged.empty()) return base::Error(kNoAssets);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    TAVO_INFO(kTarget,
              "Completed initial project discovery in {}ms for project {}, found {}/{} assets",
              elapsed.count(), project.id, lists.write.size(), lists.unchanged.size());
    return lists;
}

boost::asio::awaitable<base::Result<DiscoveryLists>> get_file_prototypes(
    data::Project project, DiscoveryServices services) {
    if (!project.available()) {
        TAVO_WARN(kTarget, "Source directory not available for project {}, aborting scan",
                  project.id);
        co_return base::Error::format("Project {} is not available on the filesystem", project.id);
    }
    TAVO_DEBUG(kTarget, "Started asset discovery for project {}", project.id);
    const auto started = std::chrono::steady_clock::now();

    // The jobs are named before they are awaited: temporaries inside a co_await
    // expression are not safe with this compiler.
    auto walk_job = [walk = services.walk, source = project.path] {
        return walk(std::filesystem::path(source));
    };
    auto walked =
        co_await base::run_blocking(*services.blocking, std::move(walk_job), "walk_project_dir");
    if (!walked.ok()) {
        // Going on as if the folder were empty would delete every asset of the project.
        TAVO_WARN(kTarget, "Failed to find files for project {} at path {}, error: {}", project.id,
                  project.path, walked.error().chain());
        co_return walked.error().context(fmt::format(
            "Failed to find files for project {} at path {}", project.id, project.path));
    }

    // The job keeps no reference to the pool it runs on: the pool must never be dropped by
    // one of its own threads.
    DiscoveryServices inner = services;
    inner.blocking.reset();
    auto job = [project, inner, started, walk = std::move(walked).value()]() mutable {
        return reconcile(project, inner, std::move(walk), started);
    };
    auto lists = co_await base::run_blocking(*services.blocking, std::move(job), "discovery");
    co_return lists;
}

}  // namespace tavo::engine::scan::project::discovery
