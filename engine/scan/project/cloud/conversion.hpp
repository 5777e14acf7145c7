#pragma once
// Turning one processed cloud image into the records a local assessment of the photo
// would have made: its faces with their per-face assessments, its bodies, its animals and
// its scene row. The service sends the engine's enumerations as their codes; a code the
// engine does not know is logged and replaced by a fixed fallback, never refused, so one
// odd value cannot hold back a whole project's results.

#include <optional>
#include <vector>

#include "base/uuid.hpp"
#include "cloud/cloud_image.hpp"
#include "data/face.hpp"
#include "data/scene.hpp"
#include "query/bodies.hpp"
#include "query/faces.hpp"

namespace tavo::engine::scan::project::cloud {

inline constexpr const char* kConversionTarget =
    "tavo_revera_engin::scan::project::cloud::conversion";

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

// Every record takes `asset_id` as its photo. Faces, bodies and the mouth assessment keep
// the cloud's ids; the eye, focus, head-direction and looking-down records of each face get
// fresh random ids, and an animal without one gets one too (label "animal face" when the
// cloud sends none). Scores are narrowed to single precision, never rescaled. No face
// embedding: the cloud sends none. Never fails.
CloudAssetResults convert_cloud_image(const ::tavo::cloud::CloudImageMetadata& metadata,
                                      const base::Uuid& asset_id);

}  // namespace tavo::engine::scan::project::cloud
