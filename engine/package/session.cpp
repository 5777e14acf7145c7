/*
 * Keeps the packages that are open as projects. Each entry of sessions_ holds the mounted image,
 * the folder with its rebuilt database and the image's canonical path, keyed by project ID.
 * Opening attaches the image, registers its pool with the engine database and stores the session
 * last; closing goes the other way, from the map to the registration, the mount and the folder.
 * mu_ guards sessions_ and is not held during slow work such as attaching or detaching.
 * start_package_sessions clears what an earlier run left before it hands out a PackageSessions,
 * and the functions at the end also accept a null one, which stands for packages being
 * unavailable.
 */
#include "engine/package/session.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "engine/db/package_database.hpp"
#include "os/remove_tree.hpp"
#include "query/ingest.hpp"

namespace tavo::engine::package {
namespace {

namespace fs = std::filesystem;

// Clean-up is best effort: a failure is logged and the caller carries on. What stays behind is
// cleared at the next start-up.
void remove_folder_logged(const fs::path& folder) {
    if (auto removed = os::remove_tree(folder); !removed.ok())
        TAVO_WARN(kTarget, "Failed to remove '{}': {}", folder.string(), removed.error().chain());
}

// The canonical form of a package path sent by a client: an absolute path naming an
// existing regular file. Only such a path ever reaches the disk-image tool, so it can never
// be read as one of its options.
std::optional<fs::path> canonical_image(std::string_view image_path) {
    // A NUL byte is refused because the system would end the path there, and the file opened would
    // not be the one named in messages.
    if (image_path.empty() || image_path.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path given(image_path);
    if (!given.is_absolute()) return std::nullopt;
    std::error_code ec;
    // Resolving links also makes the result usable as an identity: open compares it with the open
    // sessions, so two spellings of one path count as the same image.
    fs::path canonical = fs::canonical(given, ec);
    if (ec || !fs::is_regular_file(canonical, ec)) return std::nullopt;
    return canonical;
}

// Returns how many volumes were detached. A tool that cannot be run ends the sweep, as it would
// fail for each entry; a detach that the tool reports as failed concerns that entry alone and the
// sweep goes on.
Result<int> sweep_mounts(const os::DiskImageTool& tool, const fs::path& mounts) {
    std::error_code ec;
    // No mounts folder means no package was ever mounted here, which is no error.
    if (!fs::is_directory(mounts, ec)) return 0;
    fs::directory_iterator it(mounts, ec);
    if (ec) return Error(ec.message()).context(fmt::format("Failed to list '{}'", mounts.string()));
    // The entries are listed in full before the first detach, because detaching and rmdir can
    // change the folder while it is being walked.
    std::vector<fs::path> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    if (ec) return Error(ec.message()).context(fmt::format("Failed to list '{}'", mounts.string()));
    int detached = 0;
    for (const auto& entry : entries) {
        // Detaches by mount point: the device entries of an earlier run were held in memory and
        // are gone.
        auto out = tool.detach(entry.string());
        if (!out.ok()) return std::move(out).error().context("Failed to run hdiutil detach");
        if (out->success()) {
            TAVO_WARN(kTarget, "Detached '{}', left behind by an earlier run", entry.string());
            ++detached;
            continue;
        }
        // A leftover mount point whose volume is already gone is an empty folder.
        if (::rmdir(entry.c_str()) != 0) {
            const std::error_code err(errno, std::generic_category());
            TAVO_WARN(kTarget, "Failed to clean up '{}': {}", entry.string(), err.message());
        }
    }
    return detached;
}

}  // namespace

// Packages live beside the main database: /data/app.db gives /data/packages. A bare app.db has no
// parent and gives ./packages.
fs::path package_working_folder(const fs::path& database_path) {
    const fs::path parent = database_path.parent_path();
    return (parent.empty() ? fs::path(".") : parent) / "packages";
}

// Removes the folder unless keep was called, so each early return in open cleans up without code
// of its own.
SessionFolder::~SessionFolder() {
    if (!kept_) remove_folder_logged(path_);
}

// Hands the duty to remove the folder to the caller, along with its path.
fs::path SessionFolder::keep() {
    kept_ = true;
    return path_;
}

PackageSessions::PackageSessions(fs::path working_folder,
                                 std::shared_ptr<db::EngineDatabase> database,
                                 PackageServices services)
    : working_folder_(std::move(working_folder)),
      database_(std::move(database)),
      services_(std::move(services)) {}

PackageSessions::~PackageSessions() = default;

// Errors before the attach are 404 for a path that names no package and 409 for an image already
// open. The session enters the map as the last step, so a failure before that leaves no entry
// behind.
Result<Uuid> PackageSessions::open(std::string_view image_path) {
    const auto canonical = canonical_image(image_path);
    if (!canonical) return Error(fmt::format("No package at '{}'", image_path), 404);
    {
        // Held for the scan alone. The attach below can take long, and size, is_open and close
        // would otherwise wait for it.
        std::lock_guard lock(mu_);
        for (const auto& [id, session] : sessions_) {
            if (session.image_path == *canonical)
                return Error(
                    fmt::format("'{}' is already open as project {}", canonical->string(), id),
                    409);
        }
    }
    // A fresh UUID for each opening, so a folder that could not be removed earlier is never
    // reused. It is not the project's ID, which is known only after the rebuild.
    const fs::path folder_path = working_folder_ / Uuid::new_v4().to_hyphenated();
    std::error_code ec;
    fs::create_directories(folder_path, ec);
    if (ec)
        return Error(ec.message())
            .context(fmt::format("Failed to create '{}'", folder_path.string()));
    // Declared before the mount: on failure the image is detached first, then the folder
    // holding its rebuilt database is removed.
    SessionFolder folder(folder_path);

    TAVO_TRY(OpenedPackage opened,
             attach_package_image(services_.tool, services_.rebuild, working_folder_, *canonical,
                                  folder.path()));
    // From here on the engine can reach the project by its ID. A refusal is reported as 409, and
    // the return then drops the mount and the folder.
    auto routed = db::open_package_database(*database_, opened.project_id, std::move(opened.pool));
    if (!routed.ok())
        return Error(
            fmt::format("Failed to open '{}': {}", canonical->string(), routed.error().message()),
            409);
    TAVO_INFO(kTarget, "Opened package '{}' as project {}", canonical->string(), opened.project_id);
    {
        std::lock_guard lock(mu_);
        // keep is called here, where the session takes over the folder; from now on drop_session
        // is what removes it.
        sessions_.emplace(opened.project_id,
                          PackageSession{std::move(opened.mount), folder.keep(), *canonical});
    }
    return opened.project_id;
}

// Takes the session by value, as it ends here whatever the outcome.
void PackageSessions::drop_session(PackageSession session) {
    const fs::path folder = session.session_folder;
    {
        // The inner block makes the detach happen before the folder is removed, the same order as
        // in a failed open.
        PackageMount detaching = std::move(session.mount);
    }
    remove_folder_logged(folder);
}

// Returns false if the ID belongs to no open package. delete_project relies on that to tell a
// package from a project of the main database.
bool PackageSessions::close(const Uuid& project_id) {
    std::optional<PackageSession> session;
    {
        std::lock_guard lock(mu_);
        // Taking the entry out under the lock gives it to one caller: of two closes at the same
        // time, the second finds nothing and returns false.
        auto node = sessions_.extract(project_id);
        if (node.empty()) return false;
        session.emplace(std::move(node.mapped()));
    }
    // Taken out of the engine's packages before the image and the database file go, so that new
    // lookups do not lead to files being removed.
    database_->packages.remove(project_id);
    TAVO_INFO(kTarget, "Closing package '{}' (project {})", session->image_path.string(),
              project_id);
    drop_session(std::move(*session));
    return true;
}

std::size_t PackageSessions::size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

bool PackageSessions::is_open(const Uuid& project_id) const {
    std::lock_guard lock(mu_);
    return sessions_.count(project_id) != 0;
}

// Must run before any session is opened, since it removes the whole working folder. Volumes are
// detached first so that their mount points can be removed with it. Failures are logged and do not
// keep packages from being opened.
std::shared_ptr<PackageSessions> sweep_stale_package_mounts(
    std::shared_ptr<db::EngineDatabase> database, fs::path working_folder,
    PackageServices services) {
    auto detached = sweep_mounts(services.tool, working_folder / "mounts");
    if (!detached.ok()) {
        TAVO_WARN(kTarget, "Failed to sweep stale package mounts: {}", detached.error().chain());
    } else if (*detached > 0) {
        TAVO_INFO(kTarget, "Detached {} package mounts left by an earlier run", *detached);
    }
    // A volume that could not be detached is left alone: the removal never enters
    // another file system.
    if (auto cleared = os::remove_tree(working_folder); !cleared.ok())
        TAVO_WARN(kTarget, "Failed to clear the package working directory: {}",
                  cleared.error().chain());
    // The arguments are moved here at the end, after both clean-up steps have used them.
    return std::make_shared<PackageSessions>(std::move(working_folder), std::move(database),
                                             std::move(services));
}

// Returns null if the tool or the rebuild function is missing. That is a valid state:
// open_package_project answers it with 422 and delete_project goes straight to the main database.
std::shared_ptr<PackageSessions> start_package_sessions(
    std::shared_ptr<db::EngineDatabase> database, const fs::path& database_path,
    std::optional<os::DiskImageTool> tool, RebuildProject rebuild) {
    if (!tool || !rebuild) {
        TAVO_INFO(
            kTarget, "Packages cannot be opened: {}",
            !tool ? fmt::format("no disk image tool is configured ({})", os::kDiskImageToolVariable)
                  : std::string("project databases cannot be rebuilt"));
        // What an earlier run left still goes: rebuilt databases and session folders. A
        // volume still mounted there is another file system, which the removal never
        // enters.
        if (auto cleared = os::remove_tree(package_working_folder(database_path)); !cleared.ok()) {
            TAVO_WARN(kTarget, "Failed to clear the package working directory: {}",
                      cleared.error().chain());
        }
        return nullptr;
    }
    return sweep_stale_package_mounts(std::move(database), package_working_folder(database_path),
                                      PackageServices{std::move(*tool), std::move(rebuild)});
}

Result<query::projects::ProjectRow> open_package_project(PackageSessions* sessions,
                                                         std::string_view image_path) {
    if (sessions == nullptr) return Error("This build cannot open packages", 422);
    TAVO_TRY(const Uuid project_id, sessions->open(image_path));
    // Looks the connection up by project ID, which leads to the package's own pool that open has
    // just registered, so the row comes from the rebuilt database.
    auto conn = db::db_conn_for_project(*sessions->database(), project_id);
    if (!conn.ok())
        return std::move(conn).error().context("Failed to get DB connection in project operator");
    auto row = query::projects::select_project_by_id(**conn, project_id);
    if (!row.ok()) return std::move(row).error();
    if (!*row) {
        // Left open, the session could neither be used nor deleted, and the image would
        // stay attached until the engine restarts.
        sessions->close(project_id);
        return Error("Opened package has no project", 404);
    }
    return std::move(**row);
}

// For an open package, deleting means closing: the image file stays, and neither the main database
// nor the services below are touched. Any other project is deleted from the main database first,
// and its follow-up work starts after that has succeeded.
Result<void> delete_project(db::EngineDatabase& database, PackageSessions* sessions,
                            const Uuid& project_id, const ProjectDeleteServices& services) {
    if (sessions != nullptr && sessions->close(project_id)) return {};
    {
        ::tavo::db::ConnectionPool main = database.pool;
        auto conn = main.get();
        if (!conn.ok())
            return std::move(conn)
                .error()
                .context("Failed to get a DB connection")
                .context("Failed to get DB connection in project operator");
        auto deleted = query::ingest::delete_project_with_assets_to_ingest(**conn, project_id);
        if (!deleted.ok())
            return std::move(deleted).error().context(
                fmt::format("Failed to delete project {}", project_id.to_hyphenated()));
        // No row was deleted, so the project did not exist. Returning here keeps the services from
        // being called for an unknown ID.
        if (*deleted == 0)
            return Error(
                fmt::format("Project {} not found in the database", project_id.to_hyphenated()),
                404);
    }
    // The block above has ended, so its connection is given back before these callbacks run. Each
    // one is optional and skipped when empty.
    if (services.unwatch_project) services.unwatch_project(project_id);
    if (services.request_warm && !services.request_warm(project_id))
        TAVO_DEBUG(kTarget, "styled-render service is gone; dropping warm request for {}",
                   project_id.to_hyphenated());
    if (services.remove_project_cover) services.remove_project_cover(project_id);
    if (services.remove_auto_pre_edit_data) {
        // The project's row is already gone at this point, so a failure here is logged and the
        // deletion still counts as done.
        if (auto removed = services.remove_auto_pre_edit_data(project_id); !removed.ok())
            TAVO_WARN(kTarget, "Failed to remove auto pre-edit data for project {}: {}", project_id,
                      removed.error().chain());
    }
    return {};
}

}  // namespace tavo::engine::package
