#pragma once
// The projects domain's service object: every projects handler reaches the project rows,
// the scanner, the styled-render service and the cover cache through it. Built once at
// start-up and shared by all request tasks; each operation takes its own pooled
// connection, from the database that holds the project (a mounted package or the main
// database).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/auth_store.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "data/scene.hpp"
#include "db/sqlite.hpp"
#include "engine/cache/disk_preview_cache.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/operators/project_rules.hpp"
#include "engine/package/session.hpp"
#include "engine/scan/scanner/scanner.hpp"
#include "engine/util/project_uploads.hpp"
#include "engine/util/sort.hpp"
#include "query/duplicates.hpp"
#include "query/projects.hpp"

namespace tavo::cloud {
class Session;
}

namespace tavo::engine::operators {

using Registry = std::shared_ptr<engine::db::EngineDatabase>;

// The cover cache never grows beyond this.
inline constexpr std::uint64_t kProjectCoverCacheLimit = 209'715'200;

// The context of a connection failure anywhere in the projects domain.
inline constexpr std::string_view kProjectDbConnectionFailed =
    "Failed to get DB connection in project operator";

// Removes a project's automatic pre-edit data ("Failed to remove auto pre-edit data for
// project {}").
using RemoveAutoPreEditData = std::function<base::Result<void>(const base::Uuid&)>;

// Told the id of a project when it becomes the active one; returns at once (it schedules
// its own work elsewhere).
using ActiveProjectListener = std::function<void(const base::Uuid&)>;

// The cover cache on `folder`, sized from `volumes` and never above
// kProjectCoverCacheLimit; null, with a warning, when the cache cannot be set up there.
std::shared_ptr<cache::DiskPreviewCache> create_project_cover_cache(
    const std::filesystem::path& folder, const std::vector<cache::CacheVolume>& volumes);

// What the AI metadata upload runs on: the runtime its background task is started on, the
// pool for its blocking work, and the maker of its cloud session for the store's
// credentials. `temp_root` is where its temporary folders go (empty: the system's).
// `uploads` is where each upload claims its project, the same the scans' uploads claim it
// in: deleting the project stops and awaits them all (none: nothing is awaited).
struct AiMetadataUploadServices {
    boost::asio::any_io_executor executor;
    std::shared_ptr<base::BlockingPool> blocking;
    std::function<base::Result<std::shared_ptr<const cloud::Session>>(const cloud::AuthStore&)>
        make_session;
    std::filesystem::path temp_root;
    std::shared_ptr<util::ProjectUploads> uploads{};
};

// One page of a project's photos with their scene rows and the project's photo count.
struct AssetPage {
    std::vector<data::Asset> assets;
    std::vector<data::Scene> scenes;
    std::int64_t total = 0;
};

// A project's photos, each with its files, in listing order, and the scene rows of those
// photos.
struct AssetListing {
    std::vector<data::AssetGroup> assets;
    std::vector<data::Scene> scenes;
};

class ProjectsOperator {
  public:
    // The cover cache is set up on `cover_cache_dir` (sized from this machine's volumes);
    // where it cannot be, the operator works without one (warned). Without `packages` (a
    // build that cannot open packages) a package request answers 422 "This build cannot
    // open packages".
    ProjectsOperator(Registry registry, std::shared_ptr<scan::scanner::Scanner> scanner,
                     std::filesystem::path cover_cache_dir, scan::EngineSettings settings,
                     base::mpsc::Sender<base::Uuid> styled_warm_requests,
                     std::shared_ptr<package::PackageSessions> packages = nullptr,
                     RemoveAutoPreEditData remove_auto_pre_edit_data = {});
    // The same with a cover cache of the caller's making (null: none).
    ProjectsOperator(Registry registry, std::shared_ptr<scan::scanner::Scanner> scanner,
                     std::shared_ptr<cache::DiskPreviewCache> cover_cache,
                     scan::EngineSettings settings,
                     base::mpsc::Sender<base::Uuid> styled_warm_requests,
                     std::shared_ptr<package::PackageSessions> packages = nullptr,
                     RemoveAutoPreEditData remove_auto_pre_edit_data = {});
    // Writes the stamps still waiting for the writer before it goes.
    ~ProjectsOperator();
    ProjectsOperator(const ProjectsOperator&) = delete;
    ProjectsOperator& operator=(const ProjectsOperator&) = delete;

    [[nodiscard]] const Registry& registry() const { return registry_; }
    // Null when the cover cache could not be set up.
    [[nodiscard]] const std::shared_ptr<cache::DiskPreviewCache>& cover_cache() const {
        return cover_cache_;
    }
    // Whether the scans found the disk holding the library full (a write failed for want
    // of space, or a scan could not start), until there is room again.
    [[nodiscard]] bool library_disk_full() const {
        return scanner_ && scanner_->library_disk() && scanner_->library_disk()->full();
    }
    // Whether the project's Cloud scan waits for the sign-in before it calls the service.
    [[nodiscard]] bool waiting_for_sign_in(const base::Uuid& project) const {
        return scanner_ && scanner_->sign_in_waits() && scanner_->sign_in_waits()->waiting(project);
    }
    [[nodiscard]] const std::shared_ptr<package::PackageSessions>& packages() const {
        return packages_;
    }

    // The operations below stand in the order of the domain's operation table: create,
    // get, all, delete, asset_page, touch_last_accessed, duplicate_groups.

    // The create of a project from a package image: the package is opened and its project,
    // served from the package's own database, returned.
    base::Result<query::projects::ProjectRow> create_from_package(std::string_view image_path);

    // The project with its photo count. No such project: 404 "Project not found" over its
    // cause; a read that fails: "Failed to load project {}".
    base::Result<data::Project> get(const base::Uuid& project_id) const;
    // Every project with its photo count: the main database's, then each open package's in
    // the order they were opened. One failing database fails the whole list.
    base::Result<std::vector<data::Project>> all() const;

    // The delete: an open package is closed; any other project loses its rows, then its
    // folder watch, styled-render state, cached cover and automatic pre-edit data. Errors:
    // 404 "Project {} not found in the database", "Failed to delete project {}".
    base::Result<void> delete_project(const base::Uuid& project_id);

    // The project's photos as the project screen lists them. With a sort, the order is
    // first published to the scanner ("Sort order set to {} {}"; nobody reading it is only
    // the warning "Failed to set scan order during asset list request: {}"), and the
    // photos are sorted by it; without one they keep their load order (by path). The
    // project becomes the active one (see record_active_project). A project that is
    // neither complete nor archived, with no unfinished ingestion, is queued to resume its
    // scan ("Triggerring scan for project {} to resume incomplete scan"). Errors: 404
    // "Couldn't find project {}", "Failed to load assets for project {}", "Failed to load
    // scene info for project {}", and a failing count of unfinished ingestions.
    base::Result<AssetListing> assets(const base::Uuid& project_id,
                                      std::optional<util::SortSetting> sort);
    // The two halves of `assets`: what every listing does before it reads (the sort order
    // published, the project checked, made active and its scan resumed), then the reads.
    // Its result: whether the project's scan was queued to resume. `complete`, when given,
    // is set to whether the project's scan had ended.
    base::Result<bool> begin_listing(const base::Uuid& project_id,
                                     std::optional<util::SortSetting> sort,
                                     bool* complete = nullptr);
    // The reads of begin_listing without its steps: whether a listing now would queue the
    // project's scan to resume (`complete` set as begin_listing sets it). Its errors.
    base::Result<bool> would_resume(const base::Uuid& project_id, bool* complete = nullptr) const;
    // The same for a listing of an unchanged database, from what begin_listing found then
    // (`resume`): nothing is read.
    void begin_unchanged_listing(const base::Uuid& project_id,
                                 std::optional<util::SortSetting> sort, bool resume);
    base::Result<AssetListing> listed_assets(const base::Uuid& project_id,
                                             std::optional<util::SortSetting> sort) const;
    // Of `asset_ids`, the photos that are still the project's, each with its files, and
    // their scene rows; with `order`, also the ids of every photo of the project in the
    // order of an unsorted listing. Errors as listed_assets'.
    struct ChangedAssets {
        AssetListing listing;
        std::optional<std::vector<base::Uuid>> order;
        ::tavo::db::ListedChanges changes;
        // The changes name most of the project's photos (nothing else is read): the whole
        // listing says as much, and one made for every client that asks at the same count
        // costs less than a reply of changes made for each.
        bool most = false;
    };
    // `changes_now` is asked once the reads' snapshot has begun, so that every photo the
    // order holds is one the changes name or the listing had before; nothing is read when it
    // answers `complete`, nor when the changes name more than half of the project's photos
    // (at least kMostChanged of them).
    static constexpr std::size_t kMostChanged = 64;
    // Photos `known` names (by their id and the count of their last change) are neither read
    // nor listed: the caller holds them as they are. With `read_most`, changes that name most
    // of the photos are read too, for a caller that keeps the others.
    base::Result<ChangedAssets> changed_assets(
        const base::Uuid& project_id, const std::function<::tavo::db::ListedChanges()>& changes_now,
        const std::function<bool(const base::Uuid&, std::uint64_t)>& known = {},
        bool read_most = false) const;

    // Listing replies kept while what they read is unchanged: the reply made for `key` of
    // `project` while db::project_generation() of it read `generation`, until a commit
    // moves that count. Only replies of each project's current count are kept, at most
    // kKeptListings of them in all.
    static constexpr std::size_t kKeptListings = 16;
    struct KeptReply {
        std::shared_ptr<const std::string> text;
        bool resume = false;  // what begin_listing answered for it
    };
    [[nodiscard]] std::optional<KeptReply> kept_listing(std::string_view key,
                                                        const base::Uuid& project,
                                                        std::uint64_t generation) const;
    void keep_listing(std::string key, const base::Uuid& project, std::uint64_t generation,
                      KeptReply reply) const;
    // Lets go of the kept replies none was served from for `unserved`: a folder nobody lists
    // keeps none of its texts (several megabytes for a large project). Whether any went.
    bool let_go_unserved_listings(std::chrono::steady_clock::duration unserved) const;
    // Whether the project's last-access stamp is known to hold `second` (seconds since the
    // epoch, UTC) with no commit to the project's listed rows since (`generation`, its
    // db::project_generation()): a listing then has nothing to stamp.
    [[nodiscard]] bool stamped_in(const base::Uuid& project_id, std::int64_t second,
                                  std::uint64_t generation) const;
    // After a stamp that began in `second` while the project's count read `generation`.
    void note_stamp(const base::Uuid& project_id, std::int64_t second,
                    std::uint64_t generation) const;
    // Whether this operator stamped the project in `second`, whatever was committed since.
    [[nodiscard]] bool stamped_this_second(const base::Uuid& project_id, std::int64_t second) const;
    // What begin_listing answered (`resume`) from reads that began and ended while the
    // project's count read `generation`: the same reads give the same answer while it stands.
    void note_begun(const base::Uuid& project_id, std::uint64_t generation, bool resume) const;
    [[nodiscard]] std::optional<bool> begun_at(const base::Uuid& project_id,
                                               std::uint64_t generation) const;
    // The same from the last such reads when they began at `generation` or later.
    [[nodiscard]] std::optional<bool> begun_since(const base::Uuid& project_id,
                                                  std::uint64_t generation) const;

    // The project's photos without a capture time first, then by capture time, ties by
    // path; `offset` rows skipped, at most `limit` returned.
    base::Result<AssetPage> asset_page(const base::Uuid& project_id, std::int64_t offset,
                                       std::int64_t limit) const;
    // Stamps the project as opened now; an unknown id is no error. A failed write is
    // "setting last_accessed" over its cause. It never waits for the database's writer: a
    // stamp that finds another connection writing (a scan committing) is written on the
    // operator's own thread instead, which waits its turn.
    base::Result<void> touch_last_accessed(const base::Uuid& project_id) const;
    // The project's duplicate groups with their members and primaries.
    base::Result<std::vector<query::duplicates::DuplicateGroupSummary>> duplicate_groups(
        const base::Uuid& project_id) const;

    // ---- a project's life (project_lifecycle.cpp)

    // Stores a new folder (or cloud) project under a fresh id and queues its first scan,
    // warming its styles when it has any; a package project is opened instead and never
    // queued. Returns the stored project with its photo count. Errors: 400 for a folder that
    // is not there, "Failed to insert new project", 404 "Project not found", and the package
    // errors of create_from_package.
    base::Result<data::Project> create(data::Project project);
    // Writes the changed name, folder and styles, then queues the scan the change calls for
    // (a new folder: Update; a new primary style: Rederive for a complete project, else
    // Update) and warms the styles when they were touched. Errors: the read-only guard's,
    // 400 for a folder that is not there, 404 "Project {} not found in the database",
    // "Failed to update project". An update without any field writes nothing.
    base::Result<void> update(const data::ProjectUpdate& update);
    // The user's shoot type (none: cleared). Errors: the guard's, 404 "Project {} not found
    // in the database", "Failed to set shoot type for project {}".
    base::Result<void> set_shoot_type(const base::Uuid& project_id,
                                      const std::optional<std::string>& shoot_type);
    // Queues the scan of `kind` and returns without waiting for it. Update and rederive
    // need a complete project (409 "project '{}' is already in progress" / "project '{}' is
    // not complete; cannot rederive rescan") that is not archived (409).
    base::Result<void> rescan(const base::Uuid& project_id, RescanKind kind);
    // Empties the project (its photos and their group memberships go, the row stays with
    // the ARCHIVED bit), then stops watching it and removes its cover and automatic
    // pre-edit data. Errors: the guard's, 404 "Project {} not found in the database",
    // "Failed to archive project {}". Blocks: run it on a blocking worker.
    base::Result<void> archive(const base::Uuid& project_id);
    // The project's cover JPEG, from the cover cache or chosen and rendered now; the
    // database and image work runs on `blocking`. 404 "Failed to find a cover for project
    // {}" when no photo can serve.
    boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> cover(
        base::Uuid project_id, base::BlockingPool& blocking) const;

    // ---- the project's AI metadata (project_ai_metadata.cpp)

    // Installed once, before the operator is shared.
    void set_ai_metadata_upload(AiMetadataUploadServices services);
    // Checks the project and starts the upload of its AI metadata (`metadata`, an object,
    // becomes the document's extra entries) in the background, without waiting for it; the
    // task marks the project submitted once the upload succeeded and only logs a failure.
    // Errors: "Failed to get DB connection in project operator", 404 "Project not found",
    // the read-only guard's, and 503 when the engine knows no cloud service (or was built
    // without the upload).
    base::Result<void> log_ai_metadata(const base::Uuid& project_id, cloud::AuthStore auth,
                                       const nlohmann::json& metadata);

    // Removes the project's cached cover. Never fails: without a cover cache, or when the
    // file cannot be removed (a missing one included), a warning is logged.
    void remove_project_cover(const base::Uuid& project_id) const;

    // ---- the active project: the one whose photos were listed last

    // Installed once, before the operator is shared. Without a listener no project is
    // recorded as active.
    void set_active_project_listener(ActiveProjectListener listener);
    // Records `project_id` as the active project; when it was not already the active one,
    // the listener is called with it while the record is locked, so two listings of
    // different projects never both count as the change.
    void record_active_project(const base::Uuid& project_id);
    [[nodiscard]] std::optional<base::Uuid> active_project() const;

  private:
    base::Result<::tavo::db::PooledConnection> connection(const base::Uuid& project_id) const;
    base::Result<::tavo::db::PooledConnection> main_connection() const;
    // Asks the styled-render service to load the project's styles ahead; only logs when the
    // service has stopped.
    void warm_project(const base::Uuid& project_id) const;
    void queue_scan(const base::Uuid& project_id, scan::ScanReason reason) const;
    // Publishes a listing's sort order to the scanner (a failure is only warned).
    void publish_sort(std::optional<util::SortSetting> sort) const;

    std::shared_ptr<cache::DiskPreviewCache> cover_cache_;
    Registry registry_;
    std::shared_ptr<scan::scanner::Scanner> scanner_;
    scan::EngineSettings settings_;
    base::mpsc::Sender<base::Uuid> styled_warm_requests_;
    std::shared_ptr<package::PackageSessions> packages_;
    RemoveAutoPreEditData remove_auto_pre_edit_data_;
    mutable std::mutex active_mu_;
    std::optional<base::Uuid> active_project_;
    struct KeptListing {
        std::string key;
        base::Uuid project;
        std::uint64_t generation = 0;
        KeptReply reply;
        std::chrono::steady_clock::time_point served;  // kept, or last served
    };
    struct Stamp {
        base::Uuid project;
        std::int64_t second = 0;
        std::uint64_t generation = 0;
    };
    mutable std::mutex kept_mu_;
    mutable std::vector<KeptListing> kept_;
    mutable std::vector<Stamp> stamps_;  // one a project, of its current count only
    struct Begun {
        base::Uuid project;
        std::uint64_t generation = 0;
        bool resume = false;
    };
    mutable std::vector<Begun> begun_;  // one a project, of the latest count noted
    ActiveProjectListener active_project_listener_;
    std::optional<AiMetadataUploadServices> ai_metadata_upload_;
    // The stamps that met the writer busy, written in turn on a thread of their own.
    struct LateStamps;
    std::shared_ptr<LateStamps> late_stamps_;
};

}  // namespace tavo::engine::operators
