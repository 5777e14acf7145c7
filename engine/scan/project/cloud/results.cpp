/*
 * Writes the converted results of cloud-processed photos to the local database and announces the
 * photos and scenes they touch. save_cloud_results_page takes each image through conversion,
 * storage and the ASSESSED mark, and records it in the tracker's saved set. The two announce
 * functions then load the scene rows of exactly that set, so they find something only after pages
 * have been saved. Errors in the store and mark steps go through deleted_locally, which separates
 * a photo that has gone from a real failure. The tracker is the only state carried between calls,
 * and nothing here locks it.
 */
#include "engine/scan/project/cloud/results.hpp"

#include <algorithm>
#include <source_location>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "cloud/cloud_image.hpp"
#include "engine/scan/asset_deletion.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/project/cloud/conversion.hpp"
#include "engine/scan/scene/accumulator.hpp"
#include "engine/sse/asset_events.hpp"
#include "query/assets.hpp"
#include "query/scan_status.hpp"
#include "query/scenes.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::scan::project::cloud {

base::Result<void> store_cloud_results(db::Connection& conn, const base::Uuid& asset_id,
                                       const CloudAssetResults& results) {
    // An error returned by a TAVO_TRY line leaves only this lambda; the transaction wrapper
    // receives it and undoes the steps already run.
    return query::with_immediate_transaction(conn, [&]() -> base::Result<void> {
        // Results can arrive more than once for a photo, so the old bodies go first and a second
        // delivery does not pile up rows.
        TAVO_TRY_VOID(query::bodies::delete_bodies_for_asset(conn, asset_id));
        TAVO_TRY_CTX([[maybe_unused]] const auto bodies,
                     query::bodies::insert_bodies(conn, results.bodies),
                     "Failed to insert bodies from cloud results");
        TAVO_TRY_VOID(query::faces::replace_for_asset(conn, asset_id, results.faces));
        // Assessments carry the ids of their faces, so they are written after the faces.
        TAVO_TRY_VOID(query::faces::batch_insert_assessments(conn, results.assessments));
        // Without a scene in the results no scene statement runs, so a row stored earlier stays as
        // it is.
        if (results.scene) {
            TAVO_TRY_CTX([[maybe_unused]] const auto scenes,
                         query::scenes::replace_scene(conn, *results.scene),
                         "Failed to upsert scene from cloud results");
        }
        return base::ok();
    });
}

namespace {

// The location is taken in this body, so log records name this helper and not its caller. The
// caller has built message and fields before the level is checked.
void log_with_fields(base::log::Level level, std::string message, base::log::Fields fields) {
    if (!base::log::enabled(level, kResultsTarget)) return;
    base::log::write(level, kResultsTarget, std::move(message), std::move(fields),
                     std::source_location::current());
}

// A failure that only says the photo was deleted locally meanwhile: the delete check, or a
// not-found error anywhere in the chain.
bool deleted_locally(const ScanContext& context, const base::Uuid& asset_id,
                     const base::Error& error) {
    // The error itself is examined first; asset_was_deleted is asked only when no not-found error
    // is in it.
    return query::assets::is_not_found(error) || asset_was_deleted(context, asset_id, error);
}

void log_skipped(const base::Uuid& asset_id) {
    TAVO_DEBUG(kResultsTarget, "Skipping cloud results for asset {} — deleted locally",
               asset_id.to_hyphenated());
}

base::Result<void> store(const ScanContext& context, const base::Uuid& asset_id,
                         const CloudAssetResults& results) {
    ::tavo::db::ConnectionPool pool = context.pool;  // a handle: copies share the pool
    TAVO_TRY(auto conn, pool.get());
    return store_cloud_results(*conn, asset_id, results)
        .context(fmt::format("saving cloud results for asset {}", asset_id.to_hyphenated()));
}

// Adds the status bit and then reads the row again, so that the caller announces the photo as it
// stands after the change.
base::Result<data::Asset> mark_assessed(const ScanContext& context, const base::Uuid& asset_id) {
    ::tavo::db::ConnectionPool pool = context.pool;
    TAVO_TRY(auto conn, pool.get());
    const base::Uuid ids[] = {asset_id};
    TAVO_TRY_VOID(
        query::scan_status::add_asset_status_bits(*conn, ids, data::AssetStatus::ASSESSED));
    TAVO_TRY(auto asset, query::assets::asset_by_id(*conn, asset_id));
    // A missing row is reported as an error and not as an empty asset; save_cloud_results_page
    // hands that error to deleted_locally like any other.
    if (!asset)
        return base::Error::format("re-reading asset {} after marking it assessed",
                                   asset_id.to_hyphenated());
    return std::move(*asset);
}

// The scene rows of every saved photo, by scene number, in the order they were read.
base::Result<std::map<std::int32_t, std::vector<data::Scene>>> saved_scenes(
    const CloudResultsTracker& tracker, const ScanContext& context, const char* error_context) {
    // The set has no defined order, so the ids reach the query in arbitrary order; callers that
    // compare memberships must sort them.
    const std::vector<base::Uuid> ids(tracker.saved.begin(), tracker.saved.end());
    ::tavo::db::ConnectionPool pool = context.pool;
    // The lambda gives the pooled connection back before the rows are grouped, and lets failures
    // of the pool and of the query share one error context.
    auto rows = [&]() -> base::Result<std::vector<data::Scene>> {
        TAVO_TRY(auto conn, pool.get());
        return query::scenes::scenes_for_assets(*conn, ids);
    }();
    if (!rows.ok()) return std::move(rows).error().context(error_context);
    std::map<std::int32_t, std::vector<data::Scene>> scenes;
    for (auto& row : *rows) scenes[row.scene_id].push_back(std::move(row));
    return scenes;
}

}  // namespace

base::Result<bool> save_cloud_results_page(std::span<const ::tavo::cloud::CloudImage> images,
                                           CloudResultsTracker& tracker,
                                           const ScanContext& context) {
    bool saw_scene = false;
    for (const auto& image : images) {
        // Done before the status is looked at, so registered and failed images move the cursor
        // too. It only goes forward: update times 10, 12, 11 leave it at 12.
        if (!tracker.cursor || *tracker.cursor < image.updated_at)
            tracker.cursor = image.updated_at;
        const base::Uuid& id = image.id;
        switch (image.status) {
            case ::tavo::cloud::CloudImageStatus::Registered:
                // Inside the switch, continue goes on to the next image, whereas the break for
                // Processed only leaves the switch.
                continue;
            case ::tavo::cloud::CloudImageStatus::Failed:
                return base::Error::format("Cloud image {} ({}) failed processing: {}",
                                           id.to_hyphenated(), image.file_path,
                                           image.error ? *image.error : "no reason given");
            case ::tavo::cloud::CloudImageStatus::Processed:
                break;
        }
        if (!image.metadata) continue;
        // The service names the photo; only this scan's own photos are written.
        if (!tracker.planned.contains(id)) {
            TAVO_DEBUG(kResultsTarget,
                       "Ignoring cloud results for asset {} — not planned in this scan",
                       id.to_hyphenated());
            continue;
        }

        const CloudAssetResults results = convert_cloud_image(*image.metadata, id);
        const bool has_scene = results.scene.has_value();
        if (auto stored = store(context, id, results); !stored.ok()) {
            // Only a local deletion is tolerated; any other storage error ends the page, and
            // images already stored keep their rows because each had its own transaction.
            if (!deleted_locally(context, id, stored.error())) return std::move(stored).error();
            log_skipped(id);
            tracker.saved.insert(id);
            saw_scene = saw_scene || has_scene;
            continue;
        }
        // Delivered again (the poller's overlap): stored again, but marked and announced once.
        if (tracker.saved.insert(id).second) {
            auto asset = mark_assessed(context, id);
            if (!asset.ok()) {
                if (!deleted_locally(context, id, asset.error())) return std::move(asset).error();
                log_skipped(id);
            } else {
                // Events are optional: with a null pointer the photo is still stored and marked.
                if (context.events) sse::notify_asset_status_changed(*context.events, *asset);
                log_with_fields(
                    base::log::Level::Info, "Cloud results saved; asset assessed and announced",
                    {{"image_id", id.to_hyphenated()},
                     {"wire_updated_at", base::format_rfc3339(image.updated_at, true)}});
            }
        }
        saw_scene = saw_scene || has_scene;
    }
    return saw_scene;
}

base::Result<void> announce_provisional_scenes(CloudResultsTracker& tracker,
                                               const base::Uuid& project_id,
                                               const ScanContext& context) {
    TAVO_TRY(auto scenes,
             saved_scenes(tracker, context, "loading scenes for a provisional announcement"));
    std::map<std::int32_t, std::vector<data::Scene>> changed;
    for (auto& [scene_id, rows] : scenes) {
        std::vector<base::Uuid> members;
        members.reserve(rows.size());
        for (const auto& row : rows) members.push_back(row.asset_id);
        // Sorting makes the comparison depend on who belongs to the scene and not on row order: B,
        // A and A, B count as the same membership.
        std::sort(members.begin(), members.end());
        auto known = tracker.announced_scenes.find(scene_id);
        // A scene whose members match the remembered list is dropped here. If A and B were
        // announced and C joins, the lists differ and the event gets the rows of all three, not
        // just C's.
        if (known != tracker.announced_scenes.end() && known->second == members) continue;
        tracker.announced_scenes[scene_id] = std::move(members);
        changed.emplace(scene_id, std::move(rows));
    }
    if (!changed.empty()) scene::emit_scene_ready(context, project_id, changed, false);
    return {};
}

base::Result<void> announce_final_scenes(const base::Uuid& project_id,
                                         const CloudResultsTracker& tracker,
                                         const ScanContext& context) {
    TAVO_TRY(auto scenes,
             saved_scenes(tracker, context, "loading scenes to announce after cloud processing"));
    // With no scene rows no event is sent at all, not an empty one.
    if (!scenes.empty()) scene::emit_scene_ready(context, project_id, scenes, false);
    return {};
}

}  // namespace tavo::engine::scan::project::cloud
