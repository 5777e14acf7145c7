/*
 * Turns the reason of a scan request into updates of stored status bits and cached inferences, so
 * that the following scan finds the right work open. One connection serves all steps of a request,
 * and no transaction is opened here, which is why the order of the steps decides what a failure
 * leaves behind. Some reasons touch the project alone, others also its photos, whose ids are read
 * first and handed to the bulk queries as a list.
 */
#include "engine/scan/prepare.hpp"

#include <vector>

#include "query/assets.hpp"
#include "query/inference_cache.hpp"
#include "query/projects.hpp"
#include "query/scan_status.hpp"

namespace tavo::engine::scan {
namespace {

using data::AssetStatus;
using data::ProjectStatus;

// These texts are the outer context of a query's error and tell which step failed. `kResetProject`
// is shared by Update, Force, Rederive and AssetML; Ingest has its own text.
constexpr const char* kResetProject = "Failed to reset project status";
constexpr const char* kFetchAssets = "Failed to fetch assets";
constexpr const char* kResetAssets = "Failed to reset asset status";
constexpr const char* kInvalidateCache = "Failed to invalidate inference cache";
constexpr const char* kResetIngest = "Failed to reset project status for ingest scan";

base::Result<void> set_project(::tavo::db::Connection& conn, const base::Uuid& project_id,
                               ProjectStatus status) {
    auto set = query::projects::update_project_status_query(conn, project_id, status);
    if (!set.ok()) return std::move(set).error().context(kResetProject);
    return {};
}

// A project without photos gives an empty list, not an error, and the callers pass it on to the
// bulk queries unchanged.
base::Result<std::vector<base::Uuid>> project_asset_ids(::tavo::db::Connection& conn,
                                                        const base::Uuid& project_id) {
    auto assets = query::assets::assets_of_project(conn, project_id);
    if (!assets.ok()) return std::move(assets).error().context(kFetchAssets);
    std::vector<base::Uuid> ids;
    ids.reserve(assets->size());
    for (const auto& asset : *assets) ids.push_back(asset.id);
    return ids;
}

}  // namespace

base::Result<void> prepare_project_for_scan(const ScanContext& context,
                                            const ProjectScanRequest& request) {
    using Kind = ScanReason::Kind;
    // Tested before a connection is asked for, so a resumed scan is prepared even when the pool is
    // exhausted.
    if (request.reason.kind() == Kind::Resume) return {};

    // An exhausted pool is a failed preparation like any other: the runner reports the
    // request as failed and goes on.
    auto pool = context.pool;
    TAVO_TRY(::tavo::db::PooledConnection conn, pool.get());
    const base::Uuid& project_id = request.project_id;

    switch (request.reason.kind()) {
        case Kind::Resume:
            return {};
        case Kind::Update:
            // Only the project's status is reset; the photos' bits and the inference cache are not
            // touched.
            return set_project(*conn, project_id, ProjectStatus::UNDEFINED);
        case Kind::Force: {
            // The project goes first: if a later step fails, it already stands at UNDEFINED while
            // photos or cached inferences may still be as they were.
            TAVO_TRY_VOID(set_project(*conn, project_id, ProjectStatus::UNDEFINED));
            TAVO_TRY(const auto ids, project_asset_ids(*conn, project_id));
            if (auto reset =
                    query::scan_status::set_assets_scan_status(*conn, ids, AssetStatus::UNDEFINED);
                !reset.ok())
                return std::move(reset).error().context(kResetAssets);
            // The photos' foreground masks stay: discovery drops them for a photo whose
            // files changed, and the others need no new segmentation.
            if (auto deleted = query::inference_cache::delete_reassessed_for_assets(*conn, ids);
                !deleted.ok())
                return std::move(deleted).error().context(kInvalidateCache);
            return {};
        }
        case Kind::Rederive: {
            // The reverse order of Force: the photos are set first and the project last, so a
            // failure on the photos leaves the project's status as it was. The cache is not
            // touched, and the photos are set to COMPLETE rather than UNDEFINED.
            TAVO_TRY(const auto ids, project_asset_ids(*conn, project_id));
            if (auto reset =
                    query::scan_status::set_assets_scan_status(*conn, ids, AssetStatus::COMPLETE);
                !reset.ok())
                return std::move(reset).error().context(kResetAssets);
            return set_project(
                *conn, project_id,
                ProjectStatus::DISCOVERED | ProjectStatus::METADATAREAD | ProjectStatus::ASSESSED);
        }
        case Kind::AssetML: {
            if (auto masked = query::scan_status::mask_project_scan_status(
                    *conn, project_id, ProjectStatus::DISCOVERED | ProjectStatus::METADATAREAD);
                !masked.ok())
                return std::move(masked).error().context(kResetProject);
            // An AssetML request always names its photo; without one only the project part
            // applies.
            if (!request.reason.asset_id()) return {};
            // From here on the work concerns this one photo; the project's other photos keep their
            // status and cached inferences.
            const base::Uuid asset_id = *request.reason.asset_id();
            if (auto masked = query::scan_status::mask_asset_scan_status(*conn, asset_id);
                !masked.ok())
                return std::move(masked).error().context(kResetAssets);
            // The query takes a list, hence the vector of one. This is `delete_for_assets`, not
            // the `delete_reassessed_for_assets` of Force, which spares the foreground masks; the
            // two are not interchangeable.
            const std::vector<base::Uuid> one{asset_id};
            if (auto deleted = query::inference_cache::delete_for_assets(*conn, one); !deleted.ok())
                return std::move(deleted).error().context(kInvalidateCache);
            return {};
        }
        case Kind::Ingest:
            // Photos and cached inferences stay untouched; only the project's status is masked.
            if (auto masked = query::scan_status::mask_project_scan_status(
                    *conn, project_id, ProjectStatus::DISCOVERED);
                !masked.ok())
                return std::move(masked).error().context(kResetIngest);
            return {};
    }
    // Each case above returns, so only a kind outside the listed ones gets here, and it counts as
    // nothing to clear.
    return {};
}

}  // namespace tavo::engine::scan
