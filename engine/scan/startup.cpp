/*
 * Turns the stored projects into work at start-up: watch commands for the watcher and resume
 * requests for the scan queue. The functions that take a connection do the database work and
 * return project ids; the coroutines run them as one job on the blocking pool, then send one
 * message for each id. Some of them change the database first: expired upload addresses are
 * dropped before the interrupted scans are listed, and a reopened project has its stage bits
 * cleared before its request is queued, so the scan finds those stages undone.
 */
#include "engine/scan/startup.hpp"

#include <algorithm>
#include <filesystem>

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "cloud/url_ext.hpp"
#include "data/asset.hpp"
#include "db/safe_migrate.hpp"
#include "ml/inference_engine.hpp"
#include "query/cloud_registrations.hpp"
#include "query/projects.hpp"
#include "query/scan_status.hpp"
#include "query/sql.hpp"

namespace tavo::engine::scan {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::scan::startup";
// The status bits that survive a reopening; the mask clears every bit not named here. ARCHIVED and
// FAILED are listed because they share the field with the stages and would otherwise be lost. A
// new status bit that must outlive a reopening has to be added.
constexpr data::ProjectStatus kKeptOnReopen =
    data::ProjectStatus::DISCOVERED | data::ProjectStatus::METADATAREAD |
    data::ProjectStatus::PRE_EDIT | data::ProjectStatus::ARCHIVED | data::ProjectStatus::FAILED;

// A status that cannot be decoded counts as not archived, so such a project can still be watched.
// Callers that depend on the stage bits decode the status again and skip the project when that
// fails.
bool archived(const data::Project& project) {
    auto status = data::ProjectStatus::try_from(project.status);
    return status.ok() && status->contains(data::ProjectStatus::ARCHIVED);
}

}  // namespace

bool is_watchable(const data::Project& project) {
    return project.project_type == data::ProjectType::Local && !archived(project) &&
           project.available();
}

base::Result<std::vector<base::Uuid>> projects_to_watch(::tavo::db::Connection& conn) {
    TAVO_TRY(const auto projects, query::projects::list_projects(conn));
    std::vector<base::Uuid> out;
    for (const auto& project : projects) {
        if (is_watchable(project)) out.push_back(project.id);
    }
    return out;
}

boost::asio::awaitable<void> watch_available_projects(::tavo::db::ConnectionPool pool,
                                                      std::shared_ptr<base::BlockingPool> blocking,
                                                      base::mpsc::Sender<WatchCmd> watcher) {
    // The job holds its own copy of the pool and takes the connection inside, so both the wait for
    // a connection and the query happen on the blocking pool and not on the coroutine's thread.
    auto job = [pool]() mutable -> base::Result<std::vector<base::Uuid>> {
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error();
        return projects_to_watch(**conn);
    };
    auto listed = co_await base::run_blocking(*blocking, std::move(job), "projects_to_watch");
    if (!listed.ok()) {
        TAVO_WARN(kTarget, "Failed to list the projects to watch: {}", listed.error().chain());
        co_return;
    }
    for (const auto& id : *listed) {
        const auto sent = co_await base::async_send(watcher, WatchCmd{WatchCmd::Kind::Watch, id});
        // A closed channel ends the loop, as the remaining ids could not be delivered either. The
        // count at the end is therefore logged only when every command was sent.
        if (sent != base::SendStatus::Sent) {
            TAVO_WARN(kTarget, "Failed to watch project: {}", "channel closed");
            co_return;
        }
    }
    TAVO_INFO(kTarget, "Watching {} projects for new photos", listed->size());
}

bool is_resumable(const data::Project& project) {
    // A Cloud project's scan uploads from its folder as a local one reads it: cut short,
    // it goes on the same way.
    const bool scanned = project.project_type == data::ProjectType::Local ||
                         project.project_type == data::ProjectType::Cloud;
    return scanned && !archived(project) && project.available();
}

base::Result<std::vector<base::Uuid>> projects_to_resume(::tavo::db::Connection& conn) {
    TAVO_TRY(const auto projects, query::projects::list_projects(conn));
    std::vector<base::Uuid> out;
    for (const auto& project : projects) {
        if (!is_resumable(project)) continue;
        auto status = data::ProjectStatus::try_from(project.status);
        if (!status.ok() || status->contains(data::ProjectStatus::COMPLETE) ||
            status->contains(data::ProjectStatus::FAILED))
            continue;
        // Asked only for projects that passed the status checks, since it costs a query for each.
        // A single ingestion in any status but Complete keeps the project out of the list.
        TAVO_TRY(const auto unfinished, query::projects::count_project_ingestions_not_in_status(
                                            conn, project.id, data::IngestStatus::Complete));
        if (unfinished == 0) out.push_back(project.id);
    }
    return out;
}

base::Result<std::size_t> forget_expired_upload_addresses(::tavo::db::Connection& conn) {
    TAVO_TRY(const auto kept, query::cloud_registrations::all(conn));
    // Read once, so that all addresses are judged against the same moment.
    const auto now = std::chrono::system_clock::now();
    std::size_t forgotten = 0;
    for (const auto& address : kept) {
        const auto expiry = ::tavo::cloud::signed_url_expiry(address.upload_url);
        // An address whose expiry cannot be read is kept. One that expires exactly now is
        // forgotten: with now at 12:00, an expiry of 12:00 goes and 12:01 stays.
        if (!expiry || *expiry > now) continue;
        TAVO_TRY_VOID(query::cloud_registrations::forget(conn, address.asset_id));
        ++forgotten;
    }
    return forgotten;
}

base::Result<std::size_t> forget_expired_upload_addresses_in(const std::string& database) {
    std::error_code ec;
    // With the error code this check does not throw: a path that is absent, unreadable or a
    // directory gives false, and the result is 0 rather than an error.
    if (!std::filesystem::is_regular_file(database, ec)) return std::size_t{0};
    // Without the SQLITE_OPEN_CREATE flag, SQLite reports an error instead of making an empty
    // database if the file disappears after the check above.
    TAVO_TRY(auto conn, ::tavo::db::Connection::open(database, SQLITE_OPEN_READWRITE));
    return forget_expired_upload_addresses(conn);
}

boost::asio::awaitable<void> resume_interrupted_scans(
    ::tavo::db::ConnectionPool pool, std::shared_ptr<base::BlockingPool> blocking,
    base::mpsc::Sender<ProjectScanRequest> queue) {
    auto job = [pool]() mutable -> base::Result<std::vector<base::Uuid>> {
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error();
        // Before any scan goes on, so none of them reads an address that is of no use.
        if (auto forgotten = forget_expired_upload_addresses(**conn); !forgotten.ok()) {
            // A failed clean-up, here or in the backup below, is only logged, so it does not stop
            // the interrupted scans from being listed.
            TAVO_WARN(kTarget, "Failed to forget expired upload addresses: {}",
                      forgotten.error().message());
        } else if (*forgotten > 0) {
            TAVO_INFO(kTarget, "Forgot {} expired upload addresses", *forgotten);
        }
        // The last backup holds them too, and is only taken again after a completed scan.
        if (auto in_backup =
                forget_expired_upload_addresses_in(::tavo::db::backup_path(pool.path()));
            !in_backup.ok()) {
            TAVO_WARN(kTarget, "Failed to forget expired upload addresses in the backup: {}",
                      in_backup.error().message());
        }
        return projects_to_resume(**conn);
    };
    auto listed = co_await base::run_blocking(*blocking, std::move(job), "projects_to_resume");
    if (!listed.ok()) {
        TAVO_WARN(kTarget, "Failed to find the interrupted scans: {}", listed.error().chain());
        co_return;
    }
    for (const auto& id : *listed) {
        TAVO_INFO(kTarget, "Resuming the scan of project {}: it stopped before its end",
                  id.to_simple());
        ProjectScanRequest request{id, nullptr, {}, ScanReason::resume()};
        if (queue.try_send(std::move(request)) != base::SendStatus::Sent) {
            TAVO_WARN(kTarget, "Failed to enqueue project scan for project {}: {}",
                      id.to_hyphenated(), "channel closed");
            co_return;
        }
    }
}

// The query looks at the two lowest status bits: a photo with status 1 gives 1 & 3 = 1 and
// matches, while 0 and 3 do not. One such photo is enough to select its project, and DISTINCT
// returns the project once however many there are.
base::Result<std::vector<base::Uuid>> reopen_projects_awaiting_faces(::tavo::db::Connection& conn) {
    // A photo with its metadata read and no faces-and-scene bit; a failed photo carries
    // every stage bit with its error bit, so it is not among them.
    query::Sql sql(
        "SELECT DISTINCT `assets`.`project_id` FROM `assets` WHERE (`assets`.`status` & 3) = 1");
    TAVO_TRY(const auto ids,
             query::load<base::Uuid>(conn, sql, [](const query::Row& row) { return row.uuid(0); }));
    std::vector<base::Uuid> reopened;
    for (const auto& id : ids) {
        TAVO_TRY(const auto row, query::projects::select_project_by_id(conn, id));
        if (!row) continue;
        const data::Project& project = row->project;
        if (project.project_type != data::ProjectType::Local || archived(project)) continue;
        auto status = data::ProjectStatus::try_from(project.status);
        if (!status.ok() || !status->contains(data::ProjectStatus::ASSESSED)) continue;
        // The stages that build on the faces and scenes run again with the photos' new
        // results; discovery, metadata and pre-edit stand.
        TAVO_TRY_VOID(query::scan_status::mask_project_scan_status(conn, id, kKeptOnReopen));
        // Added only after the status was changed, so the returned ids are exactly the projects
        // whose bits were masked. An error on the way returns no list, even if earlier projects
        // were already changed.
        reopened.push_back(id);
    }
    return reopened;
}

base::Result<std::vector<base::Uuid>> reopen_projects_without_scenes(::tavo::db::Connection& conn) {
    // Requiring a scene assessment keeps out projects that have nothing to build scenes from.
    // Without that condition, an empty project marked with bit 8 would be reopened at each start,
    // since a new scan could give it no scene row either.
    query::Sql sql(
        "SELECT `projects`.`id` FROM `projects` WHERE (`projects`.`status` & 8) != 0 AND "
        "EXISTS (SELECT 1 FROM `scene_assessments` INNER JOIN `assets` ON "
        "`assets`.`id` = `scene_assessments`.`asset_id` WHERE `assets`.`project_id` = "
        "`projects`.`id`) AND NOT EXISTS (SELECT 1 FROM `scenes` INNER JOIN `assets` ON "
        "`assets`.`id` = `scenes`.`asset_id` WHERE `assets`.`project_id` = `projects`.`id`)");
    TAVO_TRY(const auto ids,
             query::load<base::Uuid>(conn, sql, [](const query::Row& row) { return row.uuid(0); }));
    std::vector<base::Uuid> reopened;
    for (const auto& id : ids) {
        TAVO_TRY(const auto row, query::projects::select_project_by_id(conn, id));
        if (!row) continue;
        const data::Project& project = row->project;
        if (project.project_type != data::ProjectType::Local || archived(project)) continue;
        // ASSESSED is kept here, unlike in the reopening for faces: the assessments exist, and
        // only the stages built on them have to run again.
        TAVO_TRY_VOID(query::scan_status::mask_project_scan_status(
            conn, id, kKeptOnReopen | data::ProjectStatus::ASSESSED));
        reopened.push_back(id);
    }
    return reopened;
}

bool has_face_models(const ml::InferenceEngine& engine) {
    for (const char* name : kFaceModels) {
        if (engine.model(name) == nullptr) return false;
    }
    return true;
}

boost::asio::awaitable<void> resume_projects_awaiting_faces(
    ::tavo::db::ConnectionPool pool, std::shared_ptr<base::BlockingPool> blocking,
    std::shared_ptr<ml::InferenceEngine> engine, base::mpsc::Sender<ProjectScanRequest> queue) {
    // Has to come before the job, which clears stage bits in the database. Without the models a
    // new scan could not find the faces for which the projects were reopened.
    if (!engine || !has_face_models(*engine)) co_return;
    struct Reopened {
        std::vector<base::Uuid> faces;
        std::vector<base::Uuid> scenes;
    };
    auto job = [pool]() mutable -> base::Result<Reopened> {
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error();
        Reopened out;
        // The faces come first: that pass clears the SCENES bit which the second query asks for,
        // so a project that qualifies for both is reopened once, for its faces.
        TAVO_TRY(out.faces, reopen_projects_awaiting_faces(**conn));
        TAVO_TRY(out.scenes, reopen_projects_without_scenes(**conn));
        return out;
    };
    auto reopened =
        co_await base::run_blocking(*blocking, std::move(job), "reopen_projects_awaiting_faces");
    if (!reopened.ok()) {
        TAVO_WARN(kTarget, "Failed to find the projects awaiting face finding: {}",
                  reopened.error().chain());
        co_return;
    }
    std::vector<base::Uuid> queued = reopened->faces;
    for (const auto& id : reopened->faces) {
        TAVO_INFO(kTarget, "Resuming the scan of project {}: its photos await face finding",
                  id.to_simple());
    }
    for (const auto& id : reopened->scenes) {
        // Keeps it to one request for each project, even if both lists name it.
        if (std::find(queued.begin(), queued.end(), id) != queued.end()) continue;
        TAVO_INFO(kTarget, "Resuming the scan of project {}: its scenes were never made",
                  id.to_simple());
        queued.push_back(id);
    }
    for (const auto& id : queued) {
        ProjectScanRequest request{id, nullptr, {}, ScanReason::resume()};
        if (queue.try_send(std::move(request)) != base::SendStatus::Sent) {
            TAVO_WARN(kTarget, "Failed to enqueue project scan for project {}: {}",
                      id.to_hyphenated(), "channel closed");
            co_return;
        }
    }
}

}  // namespace tavo::engine::scan
