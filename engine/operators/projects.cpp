#include "engine/operators/projects.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/error_kind.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "engine/cache/project_cover.hpp"
#include "engine/db/project_store.hpp"
#include "query/asset_groups.hpp"
#include "query/assets.hpp"
#include "query/scenes.hpp"

namespace tavo::engine::operators {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::projects";

// Whether a write failed because another connection held the database's write lock.
bool writer_busy(const base::Error& error) {
    const auto* code = error.find_kind<::tavo::db::SqliteResultCode>();
    return code != nullptr && (code->extended & 0xff) == SQLITE_BUSY;
}

// Runs `write` on `conn` failing at once, rather than waiting, when another connection
// writes; the connection's own wait is set back after it.
template <typename Write>
base::Result<void> without_waiting(::tavo::db::Connection& conn, Write&& write) {
    TAVO_TRY(const std::int64_t waits_ms, conn.query_int("PRAGMA busy_timeout"));
    TAVO_TRY_VOID(conn.exec("PRAGMA busy_timeout=0;"));
    auto written = write();
    auto reset = conn.exec(fmt::format("PRAGMA busy_timeout={};", waits_ms));
    if (!written.ok()) return written;
    return reset;
}

// A read transaction on `conn` while it lives: every statement read in it sees the database
// as one commit left it. Ended by COMMIT, which a read-only transaction cannot fail.
class ReadSnapshot {
  public:
    static base::Result<ReadSnapshot> begin(::tavo::db::Connection& conn) {
        TAVO_TRY_VOID(conn.exec("BEGIN"));
        return ReadSnapshot(conn);
    }
    ReadSnapshot(ReadSnapshot&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    ReadSnapshot& operator=(ReadSnapshot&&) = delete;
    ~ReadSnapshot() {
        if (conn_ != nullptr) (void)conn_->exec("COMMIT");
    }

  private:
    explicit ReadSnapshot(::tavo::db::Connection& conn) : conn_(&conn) {}
    ::tavo::db::Connection* conn_;
};

std::vector<base::Uuid> ids_of(const std::vector<data::Asset>& assets) {
    std::vector<base::Uuid> ids;
    ids.reserve(assets.size());
    for (const auto& a : assets) ids.push_back(a.id);
    return ids;
}

// A window asks for its listing many times a second while a scan runs, and each ask of an
// incomplete project resumes its scan (a scan already running goes on as it was). Saying so
// at info once a second keeps the log readable and the asks cheap; the rest go at debug.
void note_resume(const base::Uuid& project_id) {
    static std::atomic<std::int64_t> last_second{-1};
    const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    const bool said = last_second.exchange(second, std::memory_order_relaxed) == second;
    const auto level = said ? base::log::Level::Debug : base::log::Level::Info;
    TAVO_LOG(level, kTarget, "Triggerring scan for project {} to resume incomplete scan",
             project_id.to_hyphenated());
}

}  // namespace

std::shared_ptr<cache::DiskPreviewCache> create_project_cover_cache(
    const std::filesystem::path& folder, const std::vector<cache::CacheVolume>& volumes) {
    std::shared_ptr<cache::DiskPreviewCache> cover_cache =
        cache::DiskPreviewCache::create(folder, volumes);
    if (!cover_cache) {
        TAVO_WARN(kTarget,
                  "Failed to create project cover cache, project cover images will not be "
                  "cached!");
        return nullptr;
    }
    cover_cache->limit_target(kProjectCoverCacheLimit);
    return cover_cache;
}

ProjectsOperator::ProjectsOperator(Registry registry,
                                   std::shared_ptr<scan::scanner::Scanner> scanner,
                                   std::filesystem::path cover_cache_dir,
                                   scan::EngineSettings settings,
                                   base::mpsc::Sender<base::Uuid> styled_warm_requests,
                                   std::shared_ptr<package::PackageSessions> packages,
                                   RemoveAutoPreEditData remove_auto_pre_edit_data)
    : ProjectsOperator(std::move(registry), std::move(scanner),
                       create_project_cover_cache(cover_cache_dir, cache::list_local_volumes()),
                       std::move(settings), std::move(styled_warm_requests), std::move(packages),
                       std::move(remove_auto_pre_edit_data)) {}

struct ProjectsOperator::LateStamps {
    std::mutex mu;
    std::condition_variable wake;
    std::vector<base::Uuid> pending;  // guarded by mu
    bool stopping = false;            // guarded by mu
    std::thread thread;

    explicit LateStamps(std::function<void(const base::Uuid&)> write)
        : thread([this, write = std::move(write)] { run(write); }) {}
    ~LateStamps() {
        {
            const std::lock_guard lock(mu);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }
    LateStamps(const LateStamps&) = delete;
    LateStamps& operator=(const LateStamps&) = delete;

    void add(const base::Uuid& project) {
        {
            const std::lock_guard lock(mu);
            if (std::find(pending.begin(), pending.end(), project) != pending.end()) return;
            pending.push_back(project);
        }
        wake.notify_one();
    }

    // The stamps still pending as it stops are written before it ends.
    void run(const std::function<void(const base::Uuid&)>& write) {
        base::log::set_thread_name("late-stamps");
        std::unique_lock lock(mu);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !pending.empty(); });
            if (pending.empty()) return;
            const base::Uuid project = pending.front();
            pending.erase(pending.begin());
            lock.unlock();
            write(project);
            lock.lock();
        }
    }
};

ProjectsOperator::~ProjectsOperator() { late_stamps_.reset(); }

ProjectsOperator::ProjectsOperator(Registry registry,
                                   std::shared_ptr<scan::scanner::Scanner> scanner,
                                   std::shared_ptr<cache::DiskPreviewCache> cover_cache,
                                   scan::EngineSettings settings,
                                   base::mpsc::Sender<base::Uuid> styled_warm_requests,
                                   std::shared_ptr<package::PackageSessions> packages,
                                   RemoveAutoPreEditData remove_auto_pre_edit_data)
    : cover_cache_(std::move(cover_cache)),
      registry_(std::move(registry)),
      scanner_(std::move(scanner)),
      settings_(std::move(settings)),
      styled_warm_requests_(std::move(styled_warm_requests)),
      packages_(std::move(packages)),
      remove_auto_pre_edit_data_(std::move(remove_auto_pre_edit_data)),
      late_stamps_(std::make_shared<LateStamps>([this](const base::Uuid& project) {
          // Its turn at the writer: this one waits, as no listing does.
          auto stamped = [&]() -> base::Result<void> {
              TAVO_TRY(auto conn, connection(project));
              const ::tavo::db::UncountedWrites uncounted;
              return query::projects::touch_project_last_accessed_query(*conn, project);
          }();
          if (!stamped.ok())
              TAVO_WARN(kTarget, "unable to set last modified for project `{}` with err `{}`",
                        project.to_hyphenated(), stamped.error().chain());
      })) {}

base::Result<::tavo::db::PooledConnection> ProjectsOperator::connection(
    const base::Uuid& project_id) const {
    auto conn = engine::db::db_conn_for_project(*registry_, project_id);
    if (!conn.ok()) return std::move(conn).error().context(std::string(kProjectDbConnectionFailed));
    return conn;
}

base::Result<query::projects::ProjectRow> ProjectsOperator::create_from_package(
    std::string_view image_path) {
    return package::open_package_project(packages_.get(), image_path);
}

base::Result<data::Project> ProjectsOperator::get(const base::Uuid& project_id) const {
    TAVO_TRY(auto conn, connection(project_id));
    auto project = engine::db::load_project_with_asset_count(*conn, project_id);
    if (!project.ok()) {
        // Only a missing row is the client's 404; a database that cannot be read is ours.
        if (query::assets::is_not_found(project.error()))
            return std::move(project).error().context("Project not found").with_status(404);
        return std::move(project).error().context(
            fmt::format("Failed to load project {}", project_id.to_hyphenated()));
    }
    return project;
}

base::Result<std::vector<data::Project>> ProjectsOperator::all() const {
    return engine::db::list_all_projects(*registry_);
}

base::Result<void> ProjectsOperator::delete_project(const base::Uuid& project_id) {
    // The project's scan, and with it any upload of its photos, ends before its rows go:
    // nothing of a deleted project leaves the machine afterwards.
    if (scanner_ && scanner_->stop_project_scans(project_id)) {
        TAVO_INFO(kTarget, "Stopped the scan of project {} before deleting it",
                  project_id.to_hyphenated());
    }
    // So do the uploads that run beside the scan, or after it: its ML previews and its AI
    // metadata.
    if (ai_metadata_upload_ && ai_metadata_upload_->uploads) {
        if (const auto stopped = ai_metadata_upload_->uploads->stop_and_wait(project_id)) {
            TAVO_INFO(kTarget, "Stopped {} upload(s) of project {} before deleting it", stopped,
                      project_id.to_hyphenated());
        }
    }
    package::ProjectDeleteServices services;
    if (scanner_) {
        services.unwatch_project = [scanner = scanner_](const base::Uuid& id) {
            scanner->unwatch_project(id);
        };
    }
    services.request_warm = [this](const base::Uuid& id) {
        auto requests = styled_warm_requests_;
        return requests.try_send(base::Uuid(id)) == base::SendStatus::Sent;
    };
    services.remove_project_cover = [this](const base::Uuid& id) { remove_project_cover(id); };
    services.remove_auto_pre_edit_data = remove_auto_pre_edit_data_;
    return package::delete_project(*registry_, packages_.get(), project_id, services);
}

base::Result<AssetListing> ProjectsOperator::assets(const base::Uuid& project_id,
                                                    std::optional<util::SortSetting> sort) {
    TAVO_TRY_VOID(begin_listing(project_id, sort));
    return listed_assets(project_id, sort);
}

void ProjectsOperator::publish_sort(std::optional<util::SortSetting> sort) const {
    if (sort) {
        const bool descending = sort->order == util::SortOrder::Descending;
        const auto field = static_cast<scan::SortField>(sort->field);
        auto published = scanner_
                             ? scanner_->set_sort_order(field, descending)
                             : base::Result<void>(base::Error::format(
                                   "Failed to set new scan order value ({}, {})",
                                   scan::sort_field_name(field), scan::direction_name(descending)));
        if (!published.ok()) {
            TAVO_WARN(kTarget, "Failed to set scan order during asset list request: {}",
                      published.error().chain());
        }
    }
}

void ProjectsOperator::begin_unchanged_listing(const base::Uuid& project_id,
                                               std::optional<util::SortSetting> sort, bool resume) {
    publish_sort(sort);
    record_active_project(project_id);
    if (resume) {
        note_resume(project_id);
        queue_scan(project_id, scan::ScanReason::resume());
    }
}

base::Result<bool> ProjectsOperator::would_resume(const base::Uuid& project_id,
                                                  bool* complete) const {
    // 2. The project must exist.
    std::int32_t status = 0;
    {
        // Reads only: they never take a connection the writes need.
        const ::tavo::db::ReadersOnly reading;
        TAVO_TRY(auto conn, connection(project_id));
        auto project = engine::db::load_project_by_id(*conn, project_id);
        if (!project.ok()) {
            return std::move(project)
                .error()
                .context(fmt::format("Couldn't find project {}", project_id.to_hyphenated()))
                .with_status(404);
        }
        status = project->project.status;
    }
    if (complete != nullptr) *complete = is_complete(status);
    // 4. A scan that stopped before its end goes on, unless an ingestion still feeds it.
    if (is_complete(status) || is_archived(status)) return false;
    std::int64_t unfinished = 0;
    {
        const ::tavo::db::ReadersOnly reading;
        TAVO_TRY(auto conn, main_connection());
        TAVO_TRY(unfinished, engine::db::count_unfinished_ingestions(*conn, project_id,
                                                                     data::IngestStatus::Complete));
    }
    return unfinished == 0;
}

base::Result<bool> ProjectsOperator::begin_listing(const base::Uuid& project_id,
                                                   std::optional<util::SortSetting> sort,
                                                   bool* complete) {
    // 1. The scanner works through the photos in the order the user looks at them.
    publish_sort(sort);
    // 2 and 4's reads.
    TAVO_TRY(const bool resume, would_resume(project_id, complete));
    // 3.
    record_active_project(project_id);
    // 4.
    if (resume) {
        note_resume(project_id);
        queue_scan(project_id, scan::ScanReason::resume());
    }
    return resume;
}

base::Result<AssetListing> ProjectsOperator::listed_assets(
    const base::Uuid& project_id, std::optional<util::SortSetting> sort) const {
    const std::string id = project_id.to_hyphenated();
    const ::tavo::db::ReadersOnly reading;
    TAVO_TRY(auto conn, connection(project_id));
    // The photos, their files and their scenes from one snapshot: read apart, a scan's commit
    // between them (a photo gone with its files, one moved) left a photo listed without a
    // file, which the window then showed under its bare name beside the real one.
    TAVO_TRY(const ReadSnapshot snapshot, ReadSnapshot::begin(*conn));
    // 5-6.
    AssetListing listing;
    {
        auto groups = query::asset_groups::load_project_asset_groups(*conn, project_id);
        if (!groups.ok())
            return std::move(groups).error().context(
                fmt::format("Failed to load assets for project {}", id));
        listing.assets = std::move(*groups);
    }
    if (sort) util::sort_assets_groups(listing.assets, sort->field, sort->order);
    // 7.
    if (!listing.assets.empty()) {
        // The scenes of the photos just listed: those of the project's photos, read in one
        // statement rather than one per 200 ids.
        auto scenes = query::scenes::scenes_of_project(*conn, project_id);
        if (!scenes.ok())
            return std::move(scenes).error().context(
                fmt::format("Failed to load scene info for project {}", id));
        listing.scenes = std::move(*scenes);
    }
    return listing;
}

base::Result<ProjectsOperator::ChangedAssets> ProjectsOperator::changed_assets(
    const base::Uuid& project_id, const std::function<::tavo::db::ListedChanges()>& changes_now,
    const std::function<bool(const base::Uuid&, std::uint64_t)>& known, bool read_most) const {
    const std::string id = project_id.to_hyphenated();
    ChangedAssets out;
    const ::tavo::db::ReadersOnly reading;
    TAVO_TRY(auto conn, connection(project_id));
    // The photos, their scenes and the order from one snapshot, and the changes taken once it
    // has begun: a commit names its photos as it begins, so a photo the snapshot shows was
    // named before it, and one read on its own could hold a photo that came after the
    // changes were taken, in the order and nowhere else.
    TAVO_TRY(const ReadSnapshot snapshot, ReadSnapshot::begin(*conn));
    TAVO_TRY_VOID(conn->exec("SELECT 1 FROM main.`assets` LIMIT 1"));
    out.changes = changes_now();
    if (out.changes.complete) return out;
    if (!read_most && out.changes.assets.size() >= kMostChanged) {
        auto photos = query::assets::count_assets_of_project(*conn, project_id);
        if (!photos.ok())
            return std::move(photos).error().context(
                fmt::format("Failed to count assets for project {}", id));
        if (2 * out.changes.assets.size() > static_cast<std::size_t>(*photos)) {
            out.most = true;
            return out;
        }
    }
    std::vector<base::Uuid> unknown;
    if (known) {
        unknown.reserve(out.changes.assets.size());
        for (std::size_t i = 0; i < out.changes.assets.size(); ++i)
            if (!known(out.changes.assets[i], out.changes.changed_at[i]))
                unknown.push_back(out.changes.assets[i]);
    }
    const std::span<const base::Uuid> asset_ids =
        known ? std::span<const base::Uuid>(unknown) : out.changes.assets;
    const bool order = out.changes.order;
    if (!asset_ids.empty()) {
        auto groups = query::asset_groups::load_asset_groups(*conn, asset_ids);
        if (!groups.ok())
            return std::move(groups).error().context(
                fmt::format("Failed to load assets for project {}", id));
        // A photo moved to another project is gone from this one.
        std::erase_if(*groups, [&](const data::AssetGroup& group) {
            return group.asset.project_id != project_id;
        });
        out.listing.assets = std::move(*groups);
    }
    if (!out.listing.assets.empty()) {
        std::vector<base::Uuid> ids;
        ids.reserve(out.listing.assets.size());
        for (const auto& group : out.listing.assets) ids.push_back(group.asset.id);
        auto scenes = query::scenes::scenes_for_assets(*conn, ids);
        if (!scenes.ok())
            return std::move(scenes).error().context(
                fmt::format("Failed to load scene info for project {}", id));
        out.listing.scenes = std::move(*scenes);
    }
    if (order) {
        auto ids = query::assets::asset_ids_of_project(*conn, project_id);
        if (!ids.ok())
            return std::move(ids).error().context(
                fmt::format("Failed to load assets for project {}", id));
        out.order = std::move(*ids);
    }
    return out;
}

base::Result<AssetPage> ProjectsOperator::asset_page(const base::Uuid& project_id,
                                                     std::int64_t offset,
                                                     std::int64_t limit) const {
    const std::string id = project_id.to_hyphenated();
    AssetPage page;
    {
        TAVO_TRY(auto conn, connection(project_id));
        auto total = query::assets::count_assets_of_project(*conn, project_id);
        if (!total.ok())
            return std::move(total).error().context(
                fmt::format("Failed to count assets for project {}", id));
        page.total = *total;
    }
    {
        TAVO_TRY(auto conn, connection(project_id));
        auto assets = query::assets::asset_page(*conn, project_id, limit, offset);
        if (!assets.ok())
            return std::move(assets).error().context(
                fmt::format("Failed to load an asset page for project {}", id));
        page.assets = std::move(*assets);
    }
    {
        TAVO_TRY(auto conn, connection(project_id));
        const auto ids = ids_of(page.assets);
        auto scenes = query::scenes::scenes_for_assets(*conn, ids);
        if (!scenes.ok())
            return std::move(scenes).error().context(
                fmt::format("Failed to load scene info for project {}", id));
        page.scenes = std::move(*scenes);
    }
    return page;
}

base::Result<void> ProjectsOperator::touch_last_accessed(const base::Uuid& project_id) const {
    bool in_package = false;
    {
        const auto guard = registry_->packages.read();
        for (const auto& route : guard.routes())
            in_package = in_package || route.ids.count(project_id) != 0;
    }
    // Nor does it wait for one of the connections the writes take: with none free (a scan
    // writing on all of them), the stamp waits its turn on the operator's thread.
    std::optional<::tavo::db::PooledConnection> free;
    if (!in_package) {
        free = registry_->pool.try_get();
        if (!free) {
            late_stamps_->add(project_id);
            return {};
        }
    }
    auto taken = free ? base::Result<::tavo::db::PooledConnection>(std::move(*free))
                      : connection(project_id);
    TAVO_TRY(auto conn, std::move(taken));
    // No listing shows the stamp: a kept listing stays good across it.
    const ::tavo::db::UncountedWrites uncounted;
    // A listing that waited here for a scan's commit would hold its reply back for as long,
    // and with it a connection the scan's writes need.
    auto touched = without_waiting(*conn, [&] {
        return query::projects::touch_project_last_accessed_query(*conn, project_id);
    });
    if (!touched.ok() && writer_busy(touched.error())) {
        late_stamps_->add(project_id);
        return {};
    }
    if (!touched.ok()) return std::move(touched).error().context("setting last_accessed");
    return {};
}

base::Result<std::vector<query::duplicates::DuplicateGroupSummary>>
ProjectsOperator::duplicate_groups(const base::Uuid& project_id) const {
    const ::tavo::db::ReadersOnly reading;
    TAVO_TRY(auto conn, connection(project_id));
    auto groups = query::duplicates::duplicate_group_summaries_for_project(*conn, project_id);
    if (!groups.ok())
        return std::move(groups).error().context(fmt::format(
            "Failed to load duplicate groups for project {}", project_id.to_hyphenated()));
    return groups;
}

std::optional<ProjectsOperator::KeptReply> ProjectsOperator::kept_listing(
    std::string_view key, const base::Uuid& project, std::uint64_t generation) const {
    const std::lock_guard lock(kept_mu_);
    for (auto& kept : kept_) {
        if (kept.generation == generation && kept.project == project && kept.key == key) {
            kept.served = std::chrono::steady_clock::now();
            return kept.reply;
        }
    }
    return std::nullopt;
}

bool ProjectsOperator::let_go_unserved_listings(
    std::chrono::steady_clock::duration unserved) const {
    std::vector<KeptListing> dropped;  // replies let go after the lock is
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(kept_mu_);
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (now - it->served >= unserved) {
            dropped.push_back(std::move(*it));
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
    return !dropped.empty();
}

void ProjectsOperator::keep_listing(std::string key, const base::Uuid& project,
                                    std::uint64_t generation, KeptReply reply) const {
    std::vector<KeptListing> dropped;  // replies let go after the lock is
    const std::lock_guard lock(kept_mu_);
    // A project's count only grows: a reply of an older count can never be served again.
    for (auto it = kept_.begin(); it != kept_.end();) {
        if ((it->project == project && it->generation != generation) || it->key == key) {
            dropped.push_back(std::move(*it));
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
    if (kept_.size() >= kKeptListings) {
        dropped.push_back(std::move(kept_.front()));
        kept_.erase(kept_.begin());
    }
    kept_.push_back(
        {std::move(key), project, generation, std::move(reply), std::chrono::steady_clock::now()});
}

bool ProjectsOperator::stamped_in(const base::Uuid& project_id, std::int64_t second,
                                  std::uint64_t generation) const {
    const std::lock_guard lock(kept_mu_);
    for (const auto& stamp : stamps_) {
        if (stamp.project == project_id)
            return stamp.second == second && stamp.generation == generation;
    }
    return false;
}

void ProjectsOperator::note_stamp(const base::Uuid& project_id, std::int64_t second,
                                  std::uint64_t generation) const {
    const std::lock_guard lock(kept_mu_);
    std::erase_if(stamps_, [&](const Stamp& stamp) { return stamp.project == project_id; });
    stamps_.push_back({project_id, second, generation});
}

bool ProjectsOperator::stamped_this_second(const base::Uuid& project_id,
                                           std::int64_t second) const {
    const std::lock_guard lock(kept_mu_);
    for (const auto& stamp : stamps_) {
        if (stamp.project == project_id) return stamp.second == second;
    }
    return false;
}

void ProjectsOperator::note_begun(const base::Uuid& project_id, std::uint64_t generation,
                                  bool resume) const {
    const std::lock_guard lock(kept_mu_);
    for (auto& begun : begun_) {
        if (begun.project != project_id) continue;
        // A project's count only grows: an older note is of no further use.
        if (generation >= begun.generation) begun = {project_id, generation, resume};
        return;
    }
    // Only the projects listed lately: the oldest note goes.
    if (begun_.size() >= kKeptListings) begun_.erase(begun_.begin());
    begun_.push_back({project_id, generation, resume});
}

std::optional<bool> ProjectsOperator::begun_at(const base::Uuid& project_id,
                                               std::uint64_t generation) const {
    const std::lock_guard lock(kept_mu_);
    for (const auto& begun : begun_) {
        if (begun.project == project_id && begun.generation == generation) return begun.resume;
    }
    return std::nullopt;
}

std::optional<bool> ProjectsOperator::begun_since(const base::Uuid& project_id,
                                                  std::uint64_t generation) const {
    const std::lock_guard lock(kept_mu_);
    for (const auto& begun : begun_) {
        if (begun.project == project_id && begun.generation >= generation) return begun.resume;
    }
    return std::nullopt;
}

void ProjectsOperator::remove_project_cover(const base::Uuid& project_id) const {
    auto path = cache::project_cover_cache(cover_cache_.get(), project_id);
    if (!path.ok()) {
        TAVO_WARN(kTarget, "Failed to remove cover for project {}, error: {}",
                  project_id.to_hyphenated(), path.error().chain());
        return;
    }
    std::error_code ec;
    if (!std::filesystem::remove(*path, ec) && !ec)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) {
        TAVO_WARN(kTarget, "Failed to remove cached project cover at '{}', error: {}",
                  path->string(), ec.message());
    }
}

void ProjectsOperator::set_active_project_listener(ActiveProjectListener listener) {
    const std::lock_guard lock(active_mu_);
    active_project_listener_ = std::move(listener);
}

void ProjectsOperator::record_active_project(const base::Uuid& project_id) {
    const std::lock_guard lock(active_mu_);
    if (!active_project_listener_) return;
    if (active_project_ == project_id) return;
    active_project_ = project_id;
    active_project_listener_(project_id);
}

std::optional<base::Uuid> ProjectsOperator::active_project() const {
    const std::lock_guard lock(active_mu_);
    return active_project_;
}

}  // namespace tavo::engine::operators
