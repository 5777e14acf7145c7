/*
 * Keeps a project's database rows in step with the photo files that a walk of its folder found.
 * `assets_in_project` loads the assets with their files into a `StoredAssets`, and
 * `delete_outdated_records` trims that same object in place while it deletes the rows of what
 * vanished. `persist_relationship` writes groups back and also takes the asset rows as first read,
 * so the load has to come before any step that changes a group. `delete_stale_styled_renders`
 * works from its own list and removes rows first, files second. Related row changes share one
 * transaction, and work on the disk waits until the rows are done.
 */
#include "engine/scan/project/discovery/persistence.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "engine/sse/duplicate_events.hpp"
#include "image/file_type.hpp"
#include "os/quarantine.hpp"
#include "query/assets.hpp"
#include "query/duplicates.hpp"
#include "query/files.hpp"
#include "query/inference_cache.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::scan::project::discovery {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = kDiscoveryTarget;

base::Error with_cause(std::string message, const base::Error& cause) {
    return cause.context(std::move(message));
}

// The first five items (or fewer) in the multi-line list form of the logs.
template <typename T, typename Show>
std::string first_five(const std::vector<T>& items, Show&& show) {
    // Seven items give five indented lines between the brackets, with nothing in the text to say
    // that two were left out; the callers log the full count beside it.
    if (items.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < items.size() && i < 5; ++i) out += "    " + show(items[i]) + ",\n";
    return out + "]";
}

bool regular_file_at(const std::string& path) {
    // The `error_code` form does not throw: a path that cannot be examined, for instance below an
    // unreadable folder, counts as no file. Links are followed, so a link to a regular file counts
    // as one.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Whether the source file `path` is among the walked files of its group.
bool walked(const std::vector<FilePrototype>& group, const std::string& path) {
    // A linear search with an exact text comparison: a group holds the few files that share a path
    // up to the extension, and a path spelled differently is another file.
    for (const auto& p : group)
        if (p.path == path) return true;
    return false;
}

// Only the fields listed here are emptied, and only the METADATAREAD flag is taken out of the
// status. This changes the asset in memory; the row changes when the asset is written back.
void clear_read_metadata(data::Asset& asset) {
    asset.capture_time.reset();
    asset.color.reset();
    asset.rating.reset();
    asset.tagged.reset();
    asset.hide.reset();
    asset.model.reset();
    asset.serial.reset();
    asset.lens.reset();
    asset.iso.reset();
    asset.rotation.reset();  // no orientation: stored as NULL
    asset.status = asset.status.without(data::AssetStatus::METADATAREAD);
}

// `path` lies strictly below `root`, both taken with links resolved.
bool below(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    // Resolves links in the part of the path that exists and accepts a missing tail, so a file
    // already deleted can still be placed. If either path fails to resolve, the answer is no,
    // which keeps callers from treating an unknown place as an engine folder.
    const fs::path real = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec) return false;
    // With root /cache/p, the path /cache/p/a.jpg gives "a.jpg" and passes; /cache/p2/a.jpg gives
    // "../p2/a.jpg" and fails, where a plain prefix test would have accepted it. The root itself
    // gives "." and fails.
    const fs::path rel = real.lexically_relative(real_root);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// A photo or sidecar file inside the project folder, judged by its path as walked.
bool quarantine_candidate(const std::string& path, const fs::path& project_folder) {
    if (!image::file_type_of_path(path)) return false;
    // Compared as text without asking the disk, unlike `below`: links are not resolved, but ".."
    // steps are folded first, so /shoot/../x.jpg does not pass as lying in /shoot.
    const fs::path rel =
        fs::path(path).lexically_normal().lexically_relative(project_folder.lexically_normal());
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The project's assets (by path), each with its file rows, the rows read 200 assets to a
// statement.
base::Result<std::vector<AssetGroup>> load_asset_groups(db::Connection& conn,
                                                        const base::Uuid& project_id) {
    TAVO_TRY(auto assets, query::assets::assets_of_project(conn, project_id));
    std::vector<base::Uuid> ids;
    ids.reserve(assets.size());
    for (const auto& a : assets) ids.push_back(a.id);
    TAVO_TRY(auto files, query::assets::files_for_asset_ids_chunked(conn, ids));
    std::vector<AssetGroup> groups;
    groups.reserve(assets.size());
    // Maps an asset id to its index in `groups`. Indexes are used because they stay right however
    // the vector grows.
    std::unordered_map<base::Uuid, std::size_t> position;
    for (auto& a : assets) {
        // The id has to be recorded before the asset is moved into its group on the next step.
        position.emplace(a.id, groups.size());
        groups.push_back(AssetGroup{std::move(a), {}});
    }
    for (auto& f : files) {
        // A file row whose asset is not in the list just read is left out. An asset without file
        // rows keeps an empty file list.
        const auto it = position.find(f.asset_id);
        if (it != position.end()) groups[it->second].files.push_back(std::move(f));
    }
    return groups;
}

}  // namespace

base::Result<StoredAssets> assets_in_project(const data::Project& project,
                                             ::tavo::db::ConnectionPool& pool) {
    base::log::Span span(base::log::Level::Info, kTarget, "assets_in_project");
    auto conn = pool.get();
    if (!conn.ok())
        return with_cause(fmt::format("Failed to connect to database to read existing assets "
                                      "and files for project {}",
                                      project.id),
                          conn.error());
    auto groups = load_asset_groups(**conn, project.id);
    if (!groups.ok())
        return with_cause("Failed to fetch existing asset groups while scanning project",
                          groups.error());
    StoredAssets stored;
    stored.by_path.reserve(groups->size());
    stored.as_read.reserve(groups->size());
    for (auto& group : *groups) {
        // The copy is taken before the group is moved into the map, and for assets that end up
        // shadowed too, so `as_read` has one row for each asset read.
        stored.as_read.push_back(group.asset);
        // `try_emplace` leaves an existing entry alone and returns it. With assets A and then B on
        // one path, A is found here, moved to `shadowed`, and B takes its place below.
        auto [it, inserted] = stored.by_path.try_emplace(group.asset.path);
        if (!inserted) {
            TAVO_WARN(kTarget,
                      "Asset {} shares its path {} with asset {} of project {}; deleting it as "
                      "outdated",
                      it->second.asset.id, group.asset.path, group.asset.id, project.id);
            stored.shadowed.push_back(std::move(it->second));
        }
        it->second = std::move(group);
    }
    return stored;
}

base::Result<void> delete_outdated_records(const data::Project& project,
                                           ::tavo::db::ConnectionPool& pool, StoredAssets& stored,
                                           const FileGroups& file_groups,
                                           const sse::SseNotifier* events,
                                           std::span<const std::filesystem::path> preview_roots) {
    base::log::Span span(base::log::Level::Info, kTarget, "delete_outdated_records");
    auto conn = pool.get();
    if (!conn.ok())
        return with_cause(fmt::format("Failed to connect to database to delete outdated assets "
                                      "and files for project {}",
                                      project.id),
                          conn.error());

    std::vector<data::Asset> outdated_assets;
    std::vector<data::File> outdated_files;
    // Moves the files and the asset out, leaving the group hollow; the caller must drop the group
    // from its container right after.
    auto drop_whole = [&](AssetGroup& group) {
        for (auto& f : group.files) outdated_files.push_back(std::move(f));
        outdated_assets.push_back(std::move(group.asset));
    };
    for (auto& group : stored.shadowed) drop_whole(group);
    stored.shadowed.clear();

    // No increment in the loop head: `erase` already returns the next entry, and a plain advance
    // after it would use an invalid iterator.
    for (auto it = stored.by_path.begin(); it != stored.by_path.end();) {
        const auto walked_group = file_groups.find(it->first);
        if (walked_group == file_groups.end()) {
            drop_whole(it->second);
            it = stored.by_path.erase(it);
            continue;
        }
        auto& group = it->second;
        // Some previews carry no `style_id`, so the place on disk decides for them. With no
        // `preview_roots` given, only `style_id` marks a file as one the walk cannot find.
        const auto in_preview_cache = [&](const std::string& path) {
            return std::any_of(preview_roots.begin(), preview_roots.end(),
                               [&](const fs::path& root) { return below(path, root); });
        };
        bool lost_source = false;
        std::vector<data::File> kept;
        kept.reserve(group.files.size());
        for (auto& f : group.files) {
            // The walk never sees the previews the engine wrote into its own cache folder;
            // they stay files of their photo while they are there.
            const bool stays = f.style_id || in_preview_cache(f.path)
                                   ? regular_file_at(f.path)
                                   : walked(walked_group->second, f.path);
            if (stays) {
                kept.push_back(std::move(f));
                continue;
            }
            // A preview gone from the cache is made again; the photo's metadata stands.
            lost_source = lost_source || !(f.style_id || in_preview_cache(f.path));
            outdated_files.push_back(std::move(f));
        }
        group.files = std::move(kept);
        // The asset itself stays even if it lost every file here, because the walk found some file
        // under its path.
        if (lost_source) clear_read_metadata(group.asset);
        ++it;
    }

    TAVO_INFO(kTarget, "batch deleting {} files, here are the first 5 or less: {}",
              outdated_files.size(),
              first_five(outdated_files, [](const data::File& f) { return f.debug(); }));
    std::vector<base::Uuid> file_ids;
    file_ids.reserve(outdated_files.size());
    for (const auto& f : outdated_files) file_ids.push_back(f.id);
    TAVO_INFO(kTarget, "batch deleting {} assets, here are the first 5 or less: {}",
              outdated_assets.size(),
              first_five(outdated_assets, [](const data::Asset& a) { return a.debug(); }));
    // Nothing to delete, so no transaction is opened. `stored` may still have changed: clearing
    // metadata is not a deletion and reaches the database only with a later write.
    if (file_ids.empty() && outdated_assets.empty()) return {};
    std::vector<base::Uuid> asset_ids;
    asset_ids.reserve(outdated_assets.size());
    for (const auto& a : outdated_assets) asset_ids.push_back(a.id);
    // A photo goes with its files in one commit: a listing between two commits would find
    // the photo without a file.
    using Dissolved = std::vector<std::pair<base::Uuid, std::vector<base::Uuid>>>;
    auto dissolved = query::with_immediate_transaction(**conn, [&]() -> base::Result<Dissolved> {
        if (auto deleted = query::files::delete_files_by_ids(**conn, file_ids); !deleted.ok())
            return with_cause(
                fmt::format("Failed to delete outdated files for project {}", project.id),
                deleted.error());
        // An empty result means no group was dissolved, so nothing is announced afterwards.
        if (asset_ids.empty()) return Dissolved{};
        // The groups are dissolved while their assets still have rows. A failure of the asset
        // deletion is put into `groups` as well, so both steps leave through the one error return
        // below.
        auto groups = query::duplicates::dissolve_duplicate_groups_for_assets(**conn, asset_ids);
        if (groups.ok()) {
            if (auto deleted = query::assets::delete_assets_by_ids(**conn, asset_ids);
                !deleted.ok())
                groups = std::move(deleted).error();
        }
        if (!groups.ok())
            return with_cause(
                fmt::format("Failed to delete outdated assets for project {}", project.id),
                groups.error());
        return groups;
    });
    // By now `stored` has already been trimmed, so after an error it no longer mirrors the
    // database.
    if (!dissolved.ok()) return std::move(dissolved).error();
    // Listeners hear of a dissolved group only once the transaction has succeeded; a null `events`
    // skips the announcements and changes nothing else.
    if (events != nullptr) {
        for (const auto& [group_id, members] : *dissolved)
            sse::notify_duplicate_group_deleted(*events, project.id, group_id, members);
    }
    return {};
}

base::Result<void> delete_stale_styled_renders(
    const data::Project& project, ::tavo::db::ConnectionPool& pool, std::vector<data::File> renders,
    std::span<const std::filesystem::path> render_roots) {
    if (renders.empty()) return {};
    TAVO_INFO(kTarget, "Deleting {} styled render(s) of changed sources for project {}",
              renders.size(), project.id);
    std::vector<std::string> paths;
    std::vector<base::Uuid> ids;
    paths.reserve(renders.size());
    ids.reserve(renders.size());
    for (auto& r : renders) {
        // The path is moved out of the render while its id is copied; `renders` must not be read
        // for paths after this loop.
        paths.push_back(std::move(r.path));
        ids.push_back(r.id);
    }
    auto conn = pool.get();
    if (!conn.ok())
        return with_cause("Failed to connect to database to delete stale styled renders",
                          conn.error());
    // Rows go first: if this fails, the function returns with every file still in place, and no
    // row is left pointing at a file removed here. The reverse, a file without a row, can remain
    // when its removal fails below.
    if (auto deleted = query::files::delete_files_by_ids(**conn, ids); !deleted.ok())
        return with_cause(
            fmt::format("Failed to delete stale styled renders for project {}", project.id),
            deleted.error());

    for (const auto& path : paths) {
        struct stat st{};
        // `lstat` looks at the link itself, so a dangling link is not mistaken for a missing file.
        // Any other failure falls through to the folder check and the removal, which report it.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
        bool ours = false;
        // Links are resolved in this test, so a link that sits in a render folder but points
        // outside is not counted as ours and stays.
        for (const auto& root : render_roots) ours = ours || below(path, root);
        if (!ours) {
            // Rows come from the database; only files the engine itself wrote are removed.
            TAVO_WARN(kTarget, "Failed to remove stale styled render {}: {}", path,
                      "it lies outside the engine's render folders");
            continue;
        }
        // The file may have vanished since `lstat`, so a missing one is no failure here either.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            // Saved at once, because the calls made for the warning may overwrite `errno`.
            const int err = errno;
            TAVO_WARN(kTarget, "Failed to remove stale styled render {}: {} (os error {})", path,
                      std::strerror(err), err);
        }
    }
    return {};
}

base::Result<void> persist_relationship(const data::Project& project,
                                        ::tavo::db::ConnectionPool& pool,
                                        std::span<const AssetGroup> write,
                                        std::span<const AssetGroup> unchanged,
                                        std::span<const data::Asset> as_read,
                                        std::span<const base::Uuid> altered) {
    base::log::Span span(base::log::Level::Info, kTarget, "persist_relationship");
    std::vector<data::Asset> assets;
    assets.reserve(write.size() + unchanged.size());
    std::vector<data::File> files;
    // The order carries over to both lists: the unchanged groups come first, then the written
    // ones. Both spans are read-only, so assets and files are copied.
    for (const auto* list : {&unchanged, &write}) {
        for (const auto& group : *list) {
            assets.push_back(group.asset);
            files.insert(files.end(), group.files.begin(), group.files.end());
        }
    }

    auto conn = pool.get();
    if (!conn.ok())
        return with_cause(fmt::format("Failed to connect to database to read existing assets "
                                      "and files for project {}",
                                      project.id),
                          conn.error());
    // A photo whose files are the same keeps its foreground mask: analysing it again needs
    // no new segmentation.
    const std::unordered_set<base::Uuid> altered_ids(altered.begin(), altered.end());
    // Each asset of `write` lands in exactly one of the two lists. With `write` holding A and B
    // and `altered` holding only B, A keeps its foreground mask and B loses all cached outputs;
    // with the default empty `altered`, all go to this list.
    std::vector<base::Uuid> reassessed_ids;
    std::vector<base::Uuid> altered_write_ids;
    reassessed_ids.reserve(write.size());
    for (const auto& group : write) {
        (altered_ids.contains(group.asset.id) ? altered_write_ids : reassessed_ids)
            .push_back(group.asset.id);
    }
    // The photos and their files in one commit: a listing between two commits found new
    // photos without a file, and the window showed each under its bare name.
    auto persisted = query::with_immediate_transaction(**conn, [&]() -> base::Result<void> {
        // The invalidation shares the transaction with the new rows, so cached outputs are not
        // dropped in a commit of their own. The unchanged groups are in neither list, and their
        // cache stays.
        auto dropped = query::inference_cache::delete_for_assets(**conn, altered_write_ids);
        if (dropped.ok())
            dropped = query::inference_cache::delete_reassessed_for_assets(**conn, reassessed_ids);
        if (!dropped.ok())
            return with_cause(
                fmt::format("Failed to invalidate inference cache for project {}", project.id),
                dropped.error());
        // Assets are written before the files that refer to them by `asset_id`.
        if (auto written = query::assets::upsert_multi(**conn, assets, as_read); !written.ok())
            return with_cause(
                fmt::format("Failed to persist new assets for project {}", project.id),
                written.error());
        if (auto written = query::files::replace_files(**conn, files); !written.ok())
            return with_cause(fmt::format("Failed to persist new files for project {}", project.id),
                              written.error());
        return {};
    });
    // The marks on disk are touched only after the rows are stored, and from here on the call
    // succeeds whatever happens to them.
    if (!persisted.ok()) return persisted;

    // The quarantine mark: only photo and sidecar files inside the project folder, and never
    // through a link (the walk took no link; clear_quarantine follows none).
    // A mark that cannot be removed (a read-only folder) is reported once per folder.
    const fs::path folder(project.path);
    struct Failed {
        std::size_t count = 0;
        std::string first_error;
    };
    // Keyed by parent folder. If 300 photos in one read-only folder fail, that is a single warning
    // with the count 300 and the text of the first error.
    std::map<std::string, Failed> failed;
    for (const auto& f : files) {
        if (!quarantine_candidate(f.path, folder)) continue;
        if (auto cleared = os::clear_quarantine(f.path); !cleared.ok()) {
            Failed& in_folder = failed[fs::path(f.path).parent_path().string()];
            if (in_folder.count++ == 0) in_folder.first_error = cleared.error().chain();
        }
    }
    for (const auto& [parent, f] : failed)
        TAVO_WARN(kTarget,
                  "Could not remove the download mark (the extended attribute {} that another "
                  "system's browsers and mail programs leave) from {} photos in {}: {}; they are "
                  "read as they are, and the catalog editor may warn about them",
                  os::kQuarantineAttribute, f.count, parent, f.first_error);
    return {};
}

}  // namespace tavo::engine::scan::project::discovery
