#pragma once
// The per-photo record the scene accumulators work from: a photo's foreground faces, each
// with every assessment stored for it, and the bodies detected on the photo.

#include <map>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "db/sqlite.hpp"
#include "query/bodies.hpp"

namespace tavo::query::faces {

// One foreground face and its assessments. Eye, focus and mouth exist for every assessed
// face; the others only where a row was stored.
struct FaceWithAssessments {
    data::Face face;
    data::EyeAssessment eye;
    data::FocusAssessment focus;
    data::MouthAssessment mouth;
    std::optional<data::HeadDirection> head_direction;
    std::optional<data::LookingDownAssessment> looking_down;
    std::optional<data::MainSubjectAssessment> main_subject;
    // The face's embedding vector where a stage has one; this loader leaves it absent.
    std::optional<std::vector<float>> embedding;

    friend bool operator==(const FaceWithAssessments&, const FaceWithAssessments&) = default;
};

struct SceneMeta {
    // One entry per foreground face, in the order the faces query returns them.
    std::vector<FaceWithAssessments> faces;
    // Every body of the photo by its id, whether or not a face points at it.
    std::map<base::Uuid, bodies::Body> bodies;
    base::Uuid asset_id;

    friend bool operator==(const SceneMeta&, const SceneMeta&) = default;
};

// Loads the photo's faces, drops background faces (their assessments are never read), reads
// the six assessments of the rest, then the bodies. All statements run on `conn`, without a
// transaction of their own. A failing step ends the call with its database error wrapped in
// a message that names the step and the photo ("Couldn't fetch mouth assessments for asset
// <id>"); a foreground face that was never assessed fails at its eye assessment.
base::Result<SceneMeta> load_scene_meta(db::Connection& conn, const base::Uuid& asset_id);

}  // namespace tavo::query::faces
