#pragma once
// Package sessions: the engine-wide table of open project packages. Each session is an
// attached image, its project database rebuilt into a folder of its own, and the route
// that sends the project's rows to that database. The table is made at start-up by the
// sweep, which first cleans up what an earlier run left attached; packages are opened by
// the projects operator's create and closed by its delete.
//
// Every operation here blocks (the disk-image tool, database and file work): callers on
// the asynchronous runtime run them in a blocking section (base::run_blocking).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/package/mount.hpp"
#include "engine/package/package.hpp"
#include "os/disk_image_tool.hpp"
#include "query/projects.hpp"

namespace tavo::engine::package {

// What opening packages needs besides the database: the disk-image tool and the
// rebuild of a project database from an upload document.
struct PackageServices {
    os::DiskImageTool tool;
    RebuildProject rebuild;
};

// The working folder of the packages: "packages" beside the database file (in the
// current folder when the path has no parent).
std::filesystem::path package_working_folder(const std::filesystem::path& database_path);

// A freshly created session folder, removed again unless kept.
class SessionFolder {
  public:
    explicit SessionFolder(std::filesystem::path path) : path_(std::move(path)) {}
    SessionFolder(const SessionFolder&) = delete;
    SessionFolder& operator=(const SessionFolder&) = delete;
    ~SessionFolder();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Disarms the removal and yields the path.
    std::filesystem::path keep();

  private:
    std::filesystem::path path_;
    bool kept_ = false;
};

class PackageSessions {
  public:
    PackageSessions(std::filesystem::path working_folder,
                    std::shared_ptr<db::EngineDatabase> database, PackageServices services);
    ~PackageSessions();
    PackageSessions(const PackageSessions&) = delete;
    PackageSessions& operator=(const PackageSessions&) = delete;

    [[nodiscard]] const std::filesystem::path& working_folder() const { return working_folder_; }
    [[nodiscard]] const std::shared_ptr<db::EngineDatabase>& database() const { return database_; }

    // Opens the package image at `image_path` (as the client sent it) and returns its
    // project's UUID, its rows now routed to its database. Errors: 404 "No package at
    // '{}'"; 409 "'{}' is already open as project {}"; "Failed to create '{}'"; the attach
    // errors (422); 409 "Failed to open '{}': {}" when the database cannot be routed. No
    // failure leaves an image attached or a session folder behind.
    Result<Uuid> open(std::string_view image_path);

    // Closes the project's session if it has one: its route is removed, its image
    // detached and its folder deleted. Returns whether there was one.
    bool close(const Uuid& project_id);

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool is_open(const Uuid& project_id) const;

  private:
    struct PackageSession {
        PackageMount mount;
        std::filesystem::path session_folder;
        std::filesystem::path image_path;
    };
    static void drop_session(PackageSession session);

    std::filesystem::path working_folder_;
    std::shared_ptr<db::EngineDatabase> database_;
    PackageServices services_;
    mutable std::mutex mu_;
    std::map<Uuid, PackageSession> sessions_;
};

// Start-up: detaches every image left mounted under the working folder's "mounts" by an
// earlier run, clears the working folder and makes the empty table. Never fails; the
// problems are logged.
std::shared_ptr<PackageSessions> sweep_stale_package_mounts(
    std::shared_ptr<db::EngineDatabase> database, std::filesystem::path working_folder,
    PackageServices services);

// Start-up: the session table when this build can open packages (a disk-image tool is
// configured, see os::DiskImageTool::from_environment, and a rebuild is given), made by the
// sweep in the working folder beside `database_path`; none otherwise, and package requests
// are then answered 422 "This build cannot open packages".
std::shared_ptr<PackageSessions> start_package_sessions(
    std::shared_ptr<db::EngineDatabase> database, const std::filesystem::path& database_path,
    std::optional<os::DiskImageTool> tool, RebuildProject rebuild);

// The projects operator's create for a package image: opens the session and loads the
// project from the package's database. Without a session table (a build that cannot open
// packages): 422 "This build cannot open packages". A package whose database has no row
// for its project is closed again and answers 404 "Opened package has no project".
Result<query::projects::ProjectRow> open_package_project(PackageSessions* sessions,
                                                         std::string_view image_path);

// What deleting an ordinary project uses of the engine's other services. Each is called
// once, in this order, after the project's rows are gone.
struct ProjectDeleteServices {
    // Stops watching the project's folders (the scanner logs its own failure).
    std::function<void(const Uuid&)> unwatch_project;
    // Posts a warm request to the styled-render service; false when it has stopped.
    std::function<bool(const Uuid&)> request_warm;
    // Removes the project's cached cover (logs its own failure).
    std::function<void(const Uuid&)> remove_project_cover;
    // Removes the project's automatic pre-edit data.
    std::function<Result<void>(const Uuid&)> remove_auto_pre_edit_data;
};

// The projects operator's delete. An open package is closed and nothing else happens;
// otherwise the project's staged photos and its row are deleted in one immediate
// transaction (404 "Project {} not found in the database" without a row, "Failed to
// delete project {}" on a database failure), then the services run.
Result<void> delete_project(db::EngineDatabase& database, PackageSessions* sessions,
                            const Uuid& project_id, const ProjectDeleteServices& services);

}  // namespace tavo::engine::package
