#pragma once
// The local records made from one photo's cloud results, and their storage: the photo's
// faces with their per-face assessments, its bodies and its scene row, written in one
// transaction so that a photo never ends up with half of its results.

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "data/scene.hpp"
#include "db/sqlite.hpp"
#include "query/bodies.hpp"
#include "query/faces.hpp"

namespace tavo::engine::scan::project::cloud {

// The results of one photo, as the local models keep them. `assessments` is aligned with
// `faces` (one set per face, same order).
struct CloudAssetResults {
    std::vector<data::Face> faces;
    std::vector<query::faces::FaceAssessmentSet> assessments;
    std::vector<query::bodies::Body> bodies;
    // Converted but not stored: the local animal rows come from the local detector only.
    std::vector<query::animals::Animal> animals;
    std::optional<data::Scene> scene;
};

// Replaces the photo's bodies, faces and face assessments with `results` and writes its
// scene row when there is one, in one immediate transaction (a savepoint inside an open
// one); any failure rolls all of it back. Errors: the database's, with the contexts
// "Failed to insert bodies from cloud results" and "Failed to upsert scene from cloud
// results" for those two steps.
base::Result<void> store_cloud_results(db::Connection& conn, const base::Uuid& asset_id,
                                       const CloudAssetResults& results);

}  // namespace tavo::engine::scan::project::cloud
