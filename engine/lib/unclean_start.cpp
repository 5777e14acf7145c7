/*
 * Keeps a mark file beside the library's database while the engine runs, and repairs the library
 * when a start finds the last run's mark still there. The repair goes through the projects one by
 * one: it gathers the folders to sweep, picks out photos whose files are newer than their rows or
 * that gained a sidecar, and reads those files back into the rows. Temporaries are swept last,
 * over the folders of all projects together. One pooled connection serves the whole repair, and a
 * failure on one photo or project is logged and passed over so that the rest is still repaired.
 */
#include "engine/lib/unclean_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "data/asset.hpp"
#include "engine/ingest/ingest_operator.hpp"
#include "engine/ingest/project_paths.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/meta/sort_fields.hpp"
#include "os/write_temporaries.hpp"
#include "query/assets.hpp"
#include "query/files.hpp"
#include "query/ingest.hpp"
#include "query/projects.hpp"
#include "xmp/property_changes.hpp"

namespace tavo::engine::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tavo_revera_engin::lib";
constexpr const char* kMarkName = "engine-running";

// An empty path stands for "no mark", and both callers test for it before they touch the disk. For
// "/lib/data.db" the mark is "/lib/engine-running".
fs::path mark_path(const fs::path& database) {
    const std::string text = database.string();
    if (text.empty() || text == ":memory:") return {};
    return database.parent_path() / kMarkName;
}

// A name made or removed is a change to the folder, not to the file, so syncing the file alone
// need not carry it through a power cut. This is best effort: a folder that cannot be opened or
// synced is passed over in silence.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Empty when stat fails, as for a file that is gone. Links are followed, so a linked photo gives
// the time of its target.
std::optional<base::Timestamp> modified_now(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return meta::timestamp_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The files the engine writes a person's changes into: a JPEG's own packet, a sidecar.
bool carries_changes(const data::File& file) {
    // A file with a style id is refused whatever its type. A RAW is refused by the test below, as
    // its changes lie in a sidecar.
    if (file.style_id) return false;
    return file.file_type == data::FileType::JPEG || file.file_type == data::FileType::HEIF ||
           file.file_type == data::FileType::Sidecar;
}

// The sidecar sorts last, so it is read on top of what the image files gave.
int read_order(const data::File& file) {
    switch (file.file_type) {
        case data::FileType::JPEG:
            return 1;
        case data::FileType::HEIF:
            return 2;
        case data::FileType::Sidecar:
            return 3;
        default:
            return 0;
    }
}

// The temporaries of writes cut short directly inside `folder`.
std::size_t sweep_temporaries(const fs::path& folder) {
    // The first pass leaves the choice of what is stale to the os helper; the loop below adds only
    // the names that carry this process's own id.
    std::size_t removed = os::remove_stale_write_temporaries(folder);
    // Those naming this process were left by an earlier run that had the same process id
    // (common after a power cut, when the machine starts the same way again).
    std::error_code ec;
    // A folder that is gone or cannot be opened still reports what the first pass removed.
    fs::directory_iterator it(folder, ec);
    if (ec) return removed;
    const pid_t self = ::getpid();
    for (const auto& entry : it) {
        const auto temporary = os::parse_write_temporary(entry.path().filename().string());
        if (!temporary || temporary->writer != self) continue;
        std::error_code type_ec;
        // is_regular_file looks through links, so a link to a regular file passes it and has to be
        // refused separately.
        if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
        std::error_code gone;
        // remove returns false when the file has already gone, so only real removals are counted.
        if (fs::remove(entry.path(), gone)) ++removed;
    }
    return removed;
}

// The temporaries of copies cut short anywhere below an import's folder or backup root,
// whose folders the library may list no photo of (a card's first copies, a backup's
// mirror of the shoot). Links are not followed.
std::size_t sweep_temporaries_below(const fs::path& root) {
    std::error_code ec;
    // symlink_status does not look through links: a root that is itself a link, or that does not
    // exist, is not swept and counts as 0.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return 0;
    // The iterator below yields what lies under the root but not the root itself, so the root is
    // swept first.
    std::size_t removed = sweep_temporaries(root);
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // Stepping with increment(ec) instead of ++ turns a failure during the walk into the end of
    // the loop rather than an exception; what was removed up to then is still counted.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
            removed += sweep_temporaries(it->path());
    }
    return removed;
}

// The folders a project's imports wrote into: each import's destination (inside the
// project) and backup roots.
std::set<fs::path> import_folders(::tavo::db::Connection& conn, const data::Project& project) {
    // A set, so a folder that several imports wrote into is listed once.
    std::set<fs::path> out;
    auto ingestions = query::ingest::select_ingestions_for_project(conn, project.id);
    if (!ingestions.ok()) {
        TAVO_WARN(kTarget, "Could not list the imports of project {}: {}", project.id,
                  ingestions.error().chain());
        return out;
    }
    for (const auto& ingestion : *ingestions) {
        if (ingestion.destination) {
            const fs::path destination(*ingestion.destination);
            // A relative destination is taken from the project's folder: "Day 2" in a project at
            // "/shoot" becomes "/shoot/Day 2".
            const fs::path inside =
                destination.is_absolute() ? destination : fs::path(project.path) / destination;
            if (ingest::relative_to_project(inside, project.path)) out.insert(inside);
        }
        for (const auto& backup : ingest::backup_list(ingestion.backup_destinations)) {
            const fs::path root(backup);
            // A relative root would be resolved against the engine's working directory, so it is
            // left out.
            if (root.is_absolute()) out.insert(root);
        }
    }
    return out;
}

// The photo's `<stem>.xmp` (in any case of its extension) that the library has no row of
// (a RAW's first sidecar, written while the engine was not running), recorded as its
// sidecar. True when one was recorded.
base::Result<bool> record_new_sidecar(::tavo::db::Connection& conn, const base::Uuid& asset_id) {
    TAVO_TRY(auto found, query::assets::asset_by_id(conn, asset_id));
    if (!found || found->path.empty()) return false;
    // The extension is added to the asset's path, which has none of its own: "/shoot/DSC_0001"
    // looks for "/shoot/DSC_0001.xmp".
    const auto sidecar = xmp::find_sidecar_case_insensitive(fs::path(found->path + ".xmp"));
    if (!sidecar || !base::is_valid_utf8(sidecar->native())) return false;
    std::error_code ec;
    // A link or a folder of that name is not recorded as a sidecar.
    if (!fs::is_regular_file(fs::symlink_status(*sidecar, ec))) return false;
    data::File row;
    row.id = base::Uuid::new_v4();
    row.asset_id = asset_id;
    row.path = sidecar->native();
    row.file_type = data::FileType::Sidecar;
    // The time of the file as read now: a later unclean start reads it again only once it
    // has changed again.
    row.modified = modified_now(row.path);
    TAVO_TRY(const auto inserted, query::files::insert_file_query(conn, row));
    return inserted > 0;
}

// Reads the photo's change-carrying files again into its row. True when the row changed.
base::Result<bool> read_again(::tavo::db::Connection& conn, const base::Uuid& asset_id) {
    TAVO_TRY(auto found, query::assets::asset_by_id(conn, asset_id));
    if (!found) return false;
    // This copy stays untouched while the readers fill `asset`. It shows afterwards whether
    // anything changed, and tells the update what the row held before the read.
    const data::Asset as_read = *found;
    data::Asset asset = *found;
    const base::Uuid ids[] = {asset_id};
    TAVO_TRY(auto files, query::assets::files_for_asset_ids_chunked(conn, ids));
    // Stable, so files of the same type keep the order the query gave them.
    std::stable_sort(files.begin(), files.end(), [](const data::File& a, const data::File& b) {
        return read_order(a) < read_order(b);
    });
    for (const auto& file : files) {
        if (!carries_changes(file)) continue;
        base::Result<void> read = base::Result<void>{};
        if (file.file_type == data::FileType::JPEG) read = meta::read_jpeg_sort_fields(asset, file);
        if (file.file_type == data::FileType::HEIF) read = meta::read_heif_sort_fields(asset, file);
        if (file.file_type == data::FileType::Sidecar)
            read = meta::read_sidecar_sort_fields(asset, file);
        // A file that cannot be read does not end the loop; what the photo's other files hold is
        // still taken.
        if (!read.ok())
            TAVO_WARN(kTarget, "Could not read {} again: {}", file.path, read.error().chain());
    }
    if (asset == as_read) return false;
    TAVO_TRY(const auto written, query::assets::update_metadata(conn, asset, &as_read));
    // No row written means that the read changed nothing in the library, so the photo is not
    // counted.
    return written > 0;
}

}  // namespace

bool mark_running(const fs::path& database) {
    const fs::path mark = mark_path(database);
    if (mark.empty()) return false;
    std::error_code ec;
    const bool was_there = fs::exists(mark, ec);
    // A mark left by the last run is kept as it is and serves this run as well.
    if (!was_there) {
        const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            TAVO_WARN(kTarget, "Could not make the mark {} of a running engine", mark.string());
            // The start goes on without a mark; the answer here is false, as after a clean stop.
            return was_there;
        }
        (void)::fsync(fd);
        ::close(fd);
        // Without this a power cut could lose the new name, and the next start would take this run
        // for a clean one.
        sync_folder(mark.parent_path());
    }
    return was_there;
}

void clear_running_mark(const fs::path& database) {
    const fs::path mark = mark_path(database);
    if (mark.empty()) return;
    std::error_code ec;
    // A mark that is already gone sets no error, so a second call does no harm.
    fs::remove(mark, ec);
    if (ec) {
        TAVO_WARN(kTarget, "Could not remove the mark {} of a running engine: {}", mark.string(),
                  ec.message());
        return;
    }
    // If the removal were lost in a power cut, the next start would repair after a stop that was
    // clean.
    sync_folder(mark.parent_path());
}

// Failing to get a connection or to list the projects ends the repair with both counts at 0, and
// nothing is swept.
UncleanStartRepairs repair_after_unclean_stop(::tavo::db::ConnectionPool& pool) {
    base::log::Span span(base::log::Level::Info, kTarget, "repair_after_unclean_stop");
    UncleanStartRepairs out;
    auto conn = pool.get();
    if (!conn.ok()) {
        TAVO_WARN(kTarget, "Could not check the photo files after an unclean stop: {}",
                  conn.error().chain());
        return out;
    }
    auto projects = query::projects::list_projects(**conn);
    if (!projects.ok()) {
        TAVO_WARN(kTarget, "Could not list the projects after an unclean stop: {}",
                  projects.error().chain());
        return out;
    }
    std::set<fs::path> folders;
    std::set<fs::path> import_roots;
    for (const auto& project : *projects) {
        // Taken before the project's files are listed, so that the import folders are still swept
        // when that listing fails.
        for (auto& root : import_folders(**conn, project)) import_roots.insert(std::move(root));
        auto files = query::assets::files_of_project(**conn, project.id);
        if (!files.ok()) {
            TAVO_WARN(kTarget, "Could not list the files of project {}: {}", project.id,
                      files.error().chain());
            continue;
        }
        std::set<base::Uuid> stale;
        std::set<base::Uuid> listed;
        std::set<base::Uuid> with_sidecar;
        for (const auto& file : *files) {
            if (file.style_id) continue;
            folders.insert(fs::path(file.path).parent_path());
            listed.insert(file.asset_id);
            if (file.file_type == data::FileType::Sidecar) with_sidecar.insert(file.asset_id);
            if (!carries_changes(file)) continue;
            const auto now = modified_now(file.path);
            // A file that is gone is not stale, and one whose row holds no time is. Otherwise the
            // file must be strictly newer: a sidecar written today is stale against a row of 2001,
            // but not against one of 2199.
            if (now && (!file.modified || *now > *file.modified)) stale.insert(file.asset_id);
        }
        for (const auto& asset_id : listed) {
            if (with_sidecar.contains(asset_id)) continue;
            auto recorded = record_new_sidecar(**conn, asset_id);
            if (!recorded.ok()) {
                TAVO_WARN(kTarget, "Could not record the new sidecar of photo {}: {}", asset_id,
                          recorded.error().chain());
                continue;
            }
            // The new row already holds the file's present time and is not in `files`, so the
            // comparison above could not have found this photo.
            if (*recorded) stale.insert(asset_id);
        }
        // A set of photos, not files: one whose JPEG and sidecar both changed is read once.
        for (const auto& asset_id : stale) {
            auto changed = read_again(**conn, asset_id);
            if (!changed.ok()) {
                TAVO_WARN(kTarget, "Could not read the files of photo {} again: {}", asset_id,
                          changed.error().chain());
                continue;
            }
            if (*changed) ++out.photos_read_again;
        }
    }
    for (const auto& folder : folders) {
        const bool below_import =
            std::any_of(import_roots.begin(), import_roots.end(), [&](const fs::path& root) {
                return ingest::relative_to_project(folder, root).has_value();
            });
        // A folder inside an import root is left to the recursive sweep below, which would go over
        // it again.
        if (!below_import) out.temporaries_removed += sweep_temporaries(folder);
    }
    // Where one root lies inside another, the inner one is walked twice, but a temporary removed
    // the first time is gone by the second and is counted once.
    for (const auto& root : import_roots) out.temporaries_removed += sweep_temporaries_below(root);
    TAVO_INFO(kTarget,
              "The last run did not stop cleanly: {} photo(s) took changes their files held, {} "
              "temporary file(s) of cut writes removed",
              out.photos_read_again, out.temporaries_removed);
    return out;
}

}  // namespace tavo::engine::lib
