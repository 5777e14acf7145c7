#pragma once
// The face data of the duplicate cascade, read from the database: each photo's foreground
// faces with their main-subject, head-direction, eye and mouth assessments, in face order.

#include <span>

#include "data/asset.hpp"
#include "db/sqlite.hpp"
#include "engine/duplicates/faces.hpp"

namespace tavo::engine::duplicates {

// Adds one entry per photo that has at least one face not marked as background, replacing
// an entry the table already holds for it. A photo whose faces cannot be read is logged and
// gets no entry; an assessment query that fails is logged and leaves that assessment absent
// on every face of the photo (a face without a main-subject assessment scores 0). Gaze and
// pose angles stay absent for their stages to fill. The table is changed once, at the end.
void load_faces(db::Connection& conn, std::span<const data::Asset> assets, FaceTable& faces);

}  // namespace tavo::engine::duplicates
