#include "engine/scan/project/pre_edit/sweep.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "data/asset.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "query/files.hpp"
#include "query/projects.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tavo_revera_engin";
constexpr const char* kEditTarget = "tavo_ai_edit";

using base::Error;
using base::Result;
using base::Uuid;
using PrimaryStyles = std::map<Uuid, std::optional<Uuid>>;

Error os_error(int err) { return Error::format("{} (os error {})", std::strerror(err), err); }

// A path as text in double quotes, with quotes, backslashes and control characters
// escaped, and bytes that are not UTF-8 shown as \x escapes.
std::string quoted(const fs::path& path) { return base::debug_quoted(path.native()); }

// The entries of a folder in listing order. `missing` when the folder does not exist; a
// failure while reading on ends the listing with `broken_off`.
struct Listing {
    bool missing = false;
    std::vector<std::string> names;
    std::optional<Error> broken_off;
};

Result<Listing> list_dir(const fs::path& dir) {
    Listing listing;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        const int err = errno;
        if (err == ENOENT) {
            listing.missing = true;
            return listing;
        }
        return os_error(err);
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) listing.broken_off = os_error(errno);
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        listing.names.emplace_back(name);
    }
    ::closedir(d);
    return listing;
}

// Removes a directory (by lstat, so a link is never followed) with everything in it, or
// anything else as a file. It never descends into another file system: a mount point
// inside the tree is refused and left in place.
Result<void> remove_entry(const fs::path& path, dev_t device) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return os_error(errno);
        return {};
    }
    if (st.st_dev != device) {
        return Error::format("{} is on another file system; it is not removed", quoted(path));
    }
    TAVO_TRY(auto listing, list_dir(path));
    if (listing.missing) return {};
    for (const auto& name : listing.names) TAVO_TRY_VOID(remove_entry(path / name, device));
    if (listing.broken_off) return std::move(*listing.broken_off);
    if (::rmdir(path.c_str()) != 0) return os_error(errno);
    return {};
}

Result<dev_t> device_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
    return st.st_dev;
}

// "<32 hex digits>.v2.dng": a finished intermediate DNG ("<asset>.v2.tmp-<uuid>.dng"
// is a leftover conversion).
bool is_intermediate_dng_name(std::string_view name) {
    if (!name.ends_with(cache::kIntermediateDngSuffix)) return false;
    const std::string_view id = name.substr(0, name.size() - cache::kIntermediateDngSuffix.size());
    return id.size() == 32 && Uuid::parse(id).ok();
}

std::optional<Uuid> project_entry_id(const std::string& name) {
    if (!base::is_valid_utf8(name)) return std::nullopt;
    auto id = Uuid::parse(name);
    if (!id.ok()) return std::nullopt;
    return *id;
}

Result<PrimaryStyles> load_primary_styles(db::ConnectionPool& pool) {
    TAVO_TRY(auto conn, pool.get());
    TAVO_TRY(auto rows, query::projects::select_project_primary_styles(*conn));
    PrimaryStyles table;
    for (const auto& row : rows) {
        if (row.status.contains(data::ProjectStatus::ARCHIVED)) continue;
        table[row.id] =
            row.primary_style ? std::optional<Uuid>(row.primary_style->style_id) : std::nullopt;
    }
    return table;
}

Result<void> delete_stale_styled_files(db::ConnectionPool& pool, const Uuid& project,
                                       const std::optional<Uuid>& style) {
    TAVO_TRY(auto conn, pool.get());
    auto deleted = style ? query::files::delete_styled_files_except_query(*conn, project, *style)
                         : query::files::delete_styled_files_query(*conn, project);
    if (!deleted.ok()) return std::move(deleted).error();
    return {};
}

// Keeps the primary style's session and the reference images of a live project's
// folder and removes everything else. Failed removals are warned about one by one and
// summed up in the one error returned.
std::optional<Error> prune_project_dir(const fs::path& dir, const Uuid& project,
                                       const Uuid& style) {
    auto listing = list_dir(dir);
    if (!listing.ok()) {
        return std::move(listing).error().context(fmt::format(
            "Failed to read auto pre-edit directory for project {}", project.to_hyphenated()));
    }
    if (listing->missing) return std::nullopt;
    auto device = device_of(dir);
    const std::string keep = style.to_simple();
    std::size_t failures = 0;
    for (const auto& name : listing->names) {
        // The style's session, the reference images and the intermediate DNGs (made for
        // every style and reused across runs) stay; the temporary files of conversions and
        // writes that a crash or a cancelled task left behind go with everything else.
        if (base::is_valid_utf8(name) &&
            (name == keep || std::string_view(name).ends_with(cache::kReferenceImageSuffix) ||
             is_intermediate_dng_name(name))) {
            continue;
        }
        const fs::path entry = dir / name;
        auto removed = device.ok() ? remove_entry(entry, *device) : Result<void>(device.error());
        if (!removed.ok()) {
            TAVO_WARN(kEditTarget, "Failed to remove auto pre-edit session entry {}: {}",
                      quoted(entry), removed.error().chain());
            ++failures;
        }
    }
    if (listing->broken_off) {
        TAVO_WARN(kEditTarget, "Failed to list auto pre-edit directory for project {}: {}",
                  project.to_hyphenated(), listing->broken_off->chain());
        ++failures;
    }
    if (failures > 0) {
        return Error::format("Failed to remove {} auto pre-edit session entries for project {}",
                             failures, project.to_hyphenated());
    }
    return std::nullopt;
}

// Removes a live project's folder when it has no primary style any more; a folder whose
// metadata cannot be read (it does not exist, say) is left alone.
std::optional<Error> remove_project_dir(const fs::path& dir, const Uuid& project) {
    auto device = device_of(dir);
    if (!device.ok()) return std::nullopt;
    auto removed = remove_entry(dir, *device);
    if (removed.ok()) return std::nullopt;
    return std::move(removed).error().context(
        fmt::format("Failed to remove auto pre-edit data for project {}", project.to_hyphenated()));
}

// Removes an entry of the root: a stale project folder or a stray entry.
std::optional<Error> remove_root_entry(const fs::path& path, dev_t root_device) {
    auto removed = remove_entry(path, root_device);
    if (removed.ok()) return std::nullopt;
    return std::move(removed).error().context(fmt::format("Removing {}", quoted(path)));
}

void report_failure(Error error) {
    TAVO_ERROR(kTarget, "{}", error.long_form());
    (void)sentry_util::capture_error_event(error);
}

}  // namespace

Result<void> remove_auto_pre_edit_data(const fs::path& edit_workspace_dir, const Uuid& project_id) {
    if (auto failed = remove_project_dir(cache::auto_pre_edit_dir(edit_workspace_dir, project_id),
                                         project_id)) {
        return std::move(*failed);
    }
    return {};
}

boost::asio::awaitable<void> auto_pre_edit_sweep(SweepContext context,
                                                 std::optional<Uuid> excluded_project) {
    auto& blocking = *context.blocking;
    auto load = [db = context.db]() mutable { return load_primary_styles(db); };
    auto table = co_await base::run_blocking(blocking, std::move(load), "auto_pre_edit_sweep");
    if (!table.ok()) {
        report_failure(
            std::move(table).error().context("Loading primary styles for the auto pre-edit sweep"));
        co_return;
    }

    const fs::path root = cache::auto_pre_edit_root(context.edit_workspace_dir);
    auto open_root = [root]() -> Result<std::pair<Listing, dev_t>> {
        TAVO_TRY(auto listing, list_dir(root));
        if (listing.missing) return std::pair<Listing, dev_t>{std::move(listing), 0};
        TAVO_TRY(auto device, device_of(root));
        return std::pair<Listing, dev_t>{std::move(listing), device};
    };
    auto opened =
        co_await base::run_blocking(blocking, std::move(open_root), "auto_pre_edit_sweep");
    if (!opened.ok()) {
        report_failure(std::move(opened).error().context("Reading the auto pre-edit directory"));
        co_return;
    }
    auto& [listing, root_device] = *opened;
    if (listing.missing) co_return;

    std::vector<Error> errors;
    auto collect = [&errors](std::optional<Error> e) {
        if (e) errors.push_back(std::move(*e));
    };
    for (const auto& name : listing.names) {
        const std::optional<Uuid> id = project_entry_id(name);
        if (id && excluded_project && *id == *excluded_project) continue;

        const auto live = id ? table->find(*id) : table->end();
        if (live != table->end()) {
            const Uuid project = *id;
            const std::optional<Uuid> style = live->second;
            if (context.styled_render->project_is_scanning(project) ||
                context.styled_render->registered_pre_edit_context(project)) {
                TAVO_INFO(kTarget,
                          "Skipping auto pre-edit sweep for project {}: render pass active",
                          project.to_hyphenated());
                continue;
            }
            auto remove_rows = [db = context.db, project, style]() mutable {
                return delete_stale_styled_files(db, project, style);
            };
            auto deleted = co_await base::run_blocking(blocking, std::move(remove_rows),
                                                       "auto_pre_edit_sweep");
            if (!deleted.ok()) {
                errors.push_back(std::move(deleted).error().context(fmt::format(
                    "Deleting styled file records for project {}", project.to_hyphenated())));
            }
            const fs::path dir = cache::auto_pre_edit_dir(context.edit_workspace_dir, project);
            if (style) {
                auto prune = [dir, project, style = *style] {
                    return prune_project_dir(dir, project, style);
                };
                auto pruned =
                    co_await base::run_blocking(blocking, std::move(prune), "auto_pre_edit_sweep");
                if (!pruned.ok()) {
                    errors.push_back(std::move(pruned).error());
                } else {
                    collect(std::move(*pruned));
                }
            } else {
                auto remove = [dir, project] { return remove_project_dir(dir, project); };
                auto removed =
                    co_await base::run_blocking(blocking, std::move(remove), "auto_pre_edit_sweep");
                if (!removed.ok()) {
                    errors.push_back(std::move(removed).error());
                } else {
                    collect(std::move(*removed));
                }
                context.styled_render->evict_idle_once_cells(project);
            }
            continue;
        }

        // A project that is gone or archived, or a stray entry.
        auto remove = [path = root / name, device = root_device] {
            return remove_root_entry(path, device);
        };
        auto removed =
            co_await base::run_blocking(blocking, std::move(remove), "auto_pre_edit_sweep");
        if (!removed.ok()) {
            errors.push_back(std::move(removed).error());
        } else {
            collect(std::move(*removed));
        }
        if (id) context.styled_render->evict_idle_once_cells(*id);
    }
    if (listing.broken_off) {
        errors.push_back(std::move(*listing.broken_off).context("Listing auto pre-edit entries"));
    }

    for (const auto& error : errors) {
        TAVO_WARN(kTarget, "Auto pre-edit sweep: {}", error.long_form());
    }
    if (!errors.empty()) {
        (void)sentry_util::capture_error_event(Error::format(
            "Auto pre-edit sweep left {} entries behind; retrying next launch", errors.size()));
    }
}

}  // namespace tavo::engine::scan::project::pre_edit
