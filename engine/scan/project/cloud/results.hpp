#pragma once
// The local records made from one photo's cloud results, and their storage: the photo's
// faces with their per-face assessments, its bodies and its scene row, written in one
// transaction so that a photo never ends up with half of its results.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "data/scene.hpp"
#include "db/sqlite.hpp"
#include "engine/scan/project/cloud/conversion.hpp"
#include "query/bodies.hpp"
#include "query/faces.hpp"

namespace tavo::cloud {
struct CloudImage;
}
namespace tavo::engine::scan {
struct ScanContext;
}

namespace tavo::engine::scan::project::cloud {

// Replaces the photo's bodies, faces and face assessments with `results` and writes its
// scene row when there is one, in one immediate transaction (a savepoint inside an open
// one); any failure rolls all of it back. Errors: the database's, with the contexts
// "Failed to insert bodies from cloud results" and "Failed to upsert scene from cloud
// results" for those two steps.
base::Result<void> store_cloud_results(::tavo::db::Connection& conn, const base::Uuid& asset_id,
                                       const CloudAssetResults& results);

inline constexpr const char* kResultsTarget = "tavo_revera_engin::scan::project::cloud::results";

// What one run of the results poller knows of the results it has saved; the poller owns it
// and lends it to every page it saves and every announcement it makes.
struct CloudResultsTracker {
    // The photos this scan planned to have assessed in the cloud. Results for any other id
    // are not this project's photos and are ignored.
    std::unordered_set<base::Uuid> planned;
    // Photos whose results were stored, or that were deleted locally meanwhile: its size is
    // the number of images saved.
    std::unordered_set<base::Uuid> saved;
    // Each scene's members (sorted) as last announced provisionally.
    std::map<std::int32_t, std::vector<base::Uuid>> announced_scenes;
    // The newest `updated-at` of any image received, whatever its status.
    std::optional<base::Timestamp> cursor;
};

// Saves one page of cloud images in page order: advances the cursor for every image; for
// each processed image with metadata of a planned photo, converts and stores its results,
// and the first time in this run also adds ASSESSED to the photo, reads it back and sends
// "asset_status_changed". A photo deleted locally meanwhile is skipped (and counts as
// saved). A failed image ends the page with "Cloud image {} ({}) failed processing: {}";
// the images before it stay saved. Returns whether an image with a scene was saved or
// skipped. Blocking: every database step takes its own pooled connection, so run it on a
// thread that may block (the scan's blocking pool).
base::Result<bool> save_cloud_results_page(std::span<const ::tavo::cloud::CloudImage> images,
                                           CloudResultsTracker& tracker,
                                           const ScanContext& context);

// Announces with "scene_ready" the scenes of the saved photos whose membership changed
// since the last provisional announcement, and remembers the new memberships. Blocking.
base::Result<void> announce_provisional_scenes(CloudResultsTracker& tracker,
                                               const base::Uuid& project_id,
                                               const ScanContext& context);

// Announces every scene of the saved photos, changed or not; the memberships announced
// provisionally are neither read nor changed. Blocking.
base::Result<void> announce_final_scenes(const base::Uuid& project_id,
                                         const CloudResultsTracker& tracker,
                                         const ScanContext& context);

}  // namespace tavo::engine::scan::project::cloud
