// The projects operator's changes of whole projects: creation, the update of name, folder
// and styles, the user's shoot type, rescans, archiving, and the cover.

#include "engine/operators/projects.hpp"

#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/cache/project_cover.hpp"
#include "engine/db/project_archive.hpp"
#include "engine/db/project_store.hpp"
#include "query/assets.hpp"
#include "query/projects.hpp"

namespace tavo::engine::operators {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::projects";
constexpr const char* kStyledRenderTarget = "tavo_revera_engin::scan::project::pre_edit::service";

// Both update and archive answer with this 404 when the row is gone by the time they write, so a
// vanished project does not read as a failed write.
base::Error project_not_in_database(const base::Uuid& project_id) {
    return base::Error(
        fmt::format("Project {} not found in the database", project_id.to_hyphenated()), 404);
}

// Force leaves the switch for the last return, so a value outside the enum also ends as a full
// scan, matching the "force" that to_text falls back to.
scan::ScanReason scan_of(RescanKind kind) {
    switch (kind) {
        case RescanKind::Update:
            return scan::ScanReason::update();
        case RescanKind::Rederive:
            return scan::ScanReason::rederive();
        case RescanKind::Force:
            break;
    }
    return scan::ScanReason::force();
}

}  // namespace

// Takes a connection straight from the registry's pool, without looking at a project id as
// connection() does. The callers below that write through it check the project first.
base::Result<::tavo::db::PooledConnection> ProjectsOperator::main_connection() const {
    auto conn = registry_->pool.get();
    if (!conn.ok())
        return std::move(conn)
            .error()
            .context("Failed to get a DB connection")
            .context(std::string(kProjectDbConnectionFailed));
    return conn;
}

// Best effort: any status but Sent is logged at debug and dropped, so a caller's finished write
// cannot fail over it. The send goes through a copy of the sender, as this method is const.
void ProjectsOperator::warm_project(const base::Uuid& project_id) const {
    auto requests = styled_warm_requests_;
    if (requests.try_send(base::Uuid(project_id)) != base::SendStatus::Sent) {
        TAVO_DEBUG(kStyledRenderTarget,
                   "styled-render service is gone; dropping warm request for {}",
                   project_id.to_hyphenated());
    }
}

void ProjectsOperator::queue_scan(const base::Uuid& project_id, scan::ScanReason reason) const {
    // The scan runs on its own; its completion is of no interest here.
    if (scanner_) (void)scanner_->enqueue_project(project_id, std::move(reason));
}

base::Result<data::Project> ProjectsOperator::create(data::Project project) {
    base::log::Span span(base::log::Level::Info, kTarget, "create");
    // Must come before the folder check and the new id: a package's path goes to
    // create_from_package, and the project keeps the id found there.
    if (project.project_type == data::ProjectType::Package) {
        // Packages are read-only: opened, never written to or queued.
        TAVO_TRY(auto row, create_from_package(project.path));
        TAVO_TRY(auto conn, connection(row.project.id));
        return engine::db::load_project_with_asset_count(*conn, row.project.id);
    }

    // Refused before anything is inserted, so a bad folder leaves no row behind.
    TAVO_TRY_VOID(check_project_folder(project.path));
    // Whatever id the client sent, a new project gets one of its own.
    project.id = base::Uuid::new_v4();
    data::Project stored;
    {
        // The connection lives only in this block and is given back before the warm request and
        // the scan are queued.
        TAVO_TRY(auto conn, main_connection());
        if (auto inserted = engine::db::insert_project(*conn, project); !inserted.ok())
            return std::move(inserted).error().context("Failed to insert new project");
        // What is returned is the row as the database holds it, not the client's copy.
        auto row = engine::db::load_project_by_id(*conn, project.id);
        if (!row.ok()) return std::move(row).error().context("Project not found").with_status(404);
        stored = std::move(row->project);
    }
    if (stored.primary_style || !stored.warm_styles.empty()) warm_project(stored.id);
    TAVO_INFO(kTarget, "Triggerring project scan for project {} creation",
              stored.id.to_hyphenated());
    queue_scan(stored.id, scan::ScanReason::resume());
    // This load does not count photos, and the scan has only just been queued, so the count is set
    // to zero by hand.
    stored.asset_count = 0;
    return stored;
}

// All checks come before the write, and the scan and warm requests only after it, so a refused or
// failed update queues nothing.
base::Result<void> ProjectsOperator::update(const data::ProjectUpdate& update) {
    base::log::Span span(base::log::Level::Info, kTarget, "update",
                         {{"id", update.id.to_hyphenated()}});
    const std::string id = update.id.to_hyphenated();
    {
        TAVO_TRY(auto conn, connection(update.id));
        TAVO_TRY_VOID(engine::db::load_writable_project(*conn, update.id));
    }
    // A bad folder refuses the whole update: a new name or style sent with it is not stored
    // either.
    if (update.path) {
        TAVO_TRY_VOID(check_project_folder(*update.path));
    }

    // The outer optional tells whether a field was sent. A primary style sent empty, to clear it,
    // therefore counts as something to write.
    if (!update.name && !update.path && !update.primary_style && !update.warm_styles) {
        // Nothing to write; the project must still be there.
        TAVO_TRY(auto conn, main_connection());
        auto row = engine::db::load_project_by_id(*conn, update.id);
        if (row.ok()) return {};
        if (query::assets::is_not_found(row.error())) return project_not_in_database(update.id);
        return std::move(row).error().context("Failed to update project");
    }

    // Only a newly set primary style restyles; clearing it or leaving it out does not.
    bool style_changed = false;
    if (update.primary_style && *update.primary_style) {
        TAVO_TRY(auto conn, main_connection());
        // Has to be read before the update below, after which the stored style would already equal
        // the new one.
        auto stored = query::projects::select_project_primary_style(*conn, update.id);
        if (!stored.ok())
            return std::move(stored).error().context(
                fmt::format("Failed to read the primary style of project {}", id));
        // With A stored, sending A gives false and sending B gives true; no stored style also
        // gives true. A missing project would give true as well, but the zero row count below
        // returns before the flag is used.
        style_changed =
            !(stored->has_value() && (*stored)->has_value() && ***stored == **update.primary_style);
    }

    data::Project project;
    {
        TAVO_TRY(auto conn, main_connection());
        auto changed = query::projects::update_project_settings_query(*conn, update);
        if (!changed.ok()) return std::move(changed).error().context("Failed to update project");
        if (*changed == 0) return project_not_in_database(update.id);
        // Read again after the write for its status, which picks the scan for a style change.
        auto row = engine::db::load_project_by_id(*conn, update.id);
        if (!row.ok()) {
            if (query::assets::is_not_found(row.error())) return project_not_in_database(update.id);
            return std::move(row).error().context("Failed to update project");
        }
        project = std::move(row->project);
    }

    // At most one scan is queued: a new folder wins over a new style, whose update scan then
    // serves both.
    if (update.path) {
        TAVO_INFO(kTarget, "Triggerring re-scan for project {} due to source folder change to {}",
                  id, *update.path);
        queue_scan(update.id, scan::ScanReason::update());
    } else if (style_changed) {
        // Rederiving is only for a project whose scan is complete, the same rule rescan enforces
        // with a 409; an incomplete one gets an update scan instead.
        auto reason =
            is_complete(project.status) ? scan::ScanReason::rederive() : scan::ScanReason::update();
        // Logged before the reason is moved into queue_scan, as its name is read here.
        TAVO_INFO(kTarget, "Primary style changed for project {}; dispatching {} scan to restyle",
                  id, reason.name());
        queue_scan(update.id, std::move(reason));
    }
    // Wider than style_changed: clearing the primary style or resending the same one queues no
    // scan but still asks for warming.
    if (update.primary_style || update.warm_styles) warm_project(update.id);
    return {};
}

base::Result<void> ProjectsOperator::set_shoot_type(const base::Uuid& project_id,
                                                    const std::optional<std::string>& shoot_type) {
    base::log::Span span(base::log::Level::Info, kTarget, "set_shoot_type",
                         {{"id", project_id.to_hyphenated()}});
    {
        // The block gives this connection back before the next is taken, so one call never holds
        // two.
        TAVO_TRY(auto conn, connection(project_id));
        TAVO_TRY_VOID(engine::db::load_writable_project(*conn, project_id));
    }
    TAVO_TRY(auto conn, main_connection());
    return query::projects::set_manual_shoot_type(*conn, project_id, shoot_type);
}

// Refusals come in order: not writable, then the status checks, then a full disk. The scan is
// queued only once all have passed.
base::Result<void> ProjectsOperator::rescan(const base::Uuid& project_id, RescanKind kind) {
    base::log::Span span(base::log::Level::Info, kTarget, "rescan",
                         {{"id", project_id.to_hyphenated()}});
    const std::string id = project_id.to_hyphenated();
    {
        TAVO_TRY(auto conn, connection(project_id));
        TAVO_TRY_VOID(engine::db::load_writable_project(*conn, project_id));
    }
    TAVO_INFO(kTarget, "User requested {} rescan for project {}", to_text(kind), id);
    // Force skips all the status checks and goes straight on to the disk check.
    if (kind != RescanKind::Force) {
        TAVO_TRY(auto conn, connection(project_id));
        // A project that cannot be read is left to the scanner.
        if (auto row = engine::db::load_project_by_id(*conn, project_id); row.ok()) {
            const std::int32_t status = row->project.status;
            // Tested first, so an archived project that is also incomplete is told that it is
            // archived.
            if (is_archived(status)) {
                return base::Error(
                    fmt::format("project '{}' is archived; cannot {} rescan", id, to_text(kind)),
                    409);
            }
            // Past this test an incomplete project can only be here for an update. A complete one
            // is let through even while a scan of it runs.
            if (kind == RescanKind::Rederive && !is_complete(status)) {
                return base::Error(
                    fmt::format("project '{}' is not complete; cannot rederive rescan", id), 409);
            }
            // An incomplete project whose scan failed or was cut short is not in progress:
            // only a scan that runs now is.
            if (!is_complete(status) && scanner_ && scanner_->is_scanning(project_id)) {
                return base::Error(fmt::format("project '{}' is already in progress", id), 409);
            }
        }
    }
    // A scan writes its rows to the library: on a full disk it could not start, and
    // answering as though it had would leave the project shown as done.
    if (auto disk = scanner_ ? scanner_->library_disk() : nullptr) {
        // The answer is compared with both true and false: one that equals neither, such as an
        // empty optional, leaves the full mark as it was and lets the scan go on.
        const auto room = disk->has_room();
        if (room == false) {
            disk->set_full(true);
            return base::Error(
                fmt::format("project '{}' cannot be scanned: the disk that holds the library is "
                            "full; free some space, then scan again",
                            id),
                507);
        }
        // Lifts the mark that an earlier refusal may have set, once there is room again.
        if (room == true) disk->set_full(false);
    }
    queue_scan(project_id, scan_of(kind));
    return {};
}

base::Result<void> ProjectsOperator::archive(const base::Uuid& project_id) {
    base::log::Span span(base::log::Level::Info, kTarget, "archive",
                         {{"id", project_id.to_hyphenated()}});
    const std::string id = project_id.to_hyphenated();
    {
        TAVO_TRY(auto conn, connection(project_id));
        TAVO_TRY_VOID(engine::db::load_writable_project(*conn, project_id));
    }
    {
        // The rows go first: if this fails, the folder watch, the cover and the pre-edit data are
        // all still in place.
        TAVO_TRY(auto conn, connection(project_id));
        auto archived = engine::db::archive_project_rows(*conn, project_id);
        if (!archived.ok()) {
            if (query::assets::is_not_found(archived.error()))
                return project_not_in_database(project_id);
            return std::move(archived).error().context(
                fmt::format("Failed to archive project {}", id));
        }
    }
    // What follows never undoes or fails the archive.
    if (scanner_) scanner_->unwatch_project(project_id);
    // Logs its own failures and returns nothing, so there is no result to check.
    remove_project_cover(project_id);
    // The callback is optional; when it is set, its failure is only logged.
    if (remove_auto_pre_edit_data_) {
        if (auto removed = remove_auto_pre_edit_data_(project_id); !removed.ok()) {
            TAVO_WARN(kTarget, "Failed to remove auto pre-edit data for project {}: {}", id,
                      removed.error().chain());
        }
    }
    return {};
}

boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> ProjectsOperator::cover(
    base::Uuid project_id, base::BlockingPool& blocking) const {
    // Lives in the coroutine's frame until the awaited work ends; returning the inner awaitable
    // directly would destroy it first. The id is taken by value for the same reason, while the
    // pool is a reference and must outlive the call.
    cache::ProjectCovers covers(registry_, cover_cache_, blocking);
    co_return co_await covers.project_cover(project_id);
}

}  // namespace tavo::engine::operators
