/*
 * Builds the record of one photo by lining up parallel lists. The faces are read and filtered
 * first, the ids of those kept become the key list for six assessment queries, and the answers are
 * joined to the faces by position. Bodies are read last and stored by id. The order matters, since
 * the assessment queries depend on the filtered ids.
 */
#include "query/scene_meta.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "query/faces.hpp"

namespace tavo::query::faces {

namespace {

std::string step_message(const char* what, const base::Uuid& asset_id) {
    return fmt::format("Couldn't fetch {} for asset {}", what, asset_id.to_hyphenated());
}

}  // namespace

base::Result<SceneMeta> load_scene_meta(db::Connection& conn, const base::Uuid& asset_id) {
    TAVO_TRY_CTX(auto all_faces, faces(conn, asset_id), step_message("faces", asset_id));

    std::vector<data::Face> kept;
    kept.reserve(all_faces.size());
    for (auto& face : all_faces) {
        if (!face.background) kept.push_back(std::move(face));
    }
    // Built after the filter and in the order of `kept`, so ids[i] is the id of kept[i]; the join
    // by index below rests on this.
    std::vector<base::Uuid> ids;
    ids.reserve(kept.size());
    for (const auto& face : kept) ids.push_back(face.id);

    // This and the next five queries take the same `ids`. Entry i of each answer is taken to
    // belong to ids[i], so a list that left out a face without a row would shift the later faces
    // onto wrong assessments.
    TAVO_TRY_CTX(auto eyes, eye_assessments(conn, ids), step_message("eye assessments", asset_id));
    TAVO_TRY_CTX(auto focus, focus_assessments(conn, ids),
                 step_message("focus assessments", asset_id));
    TAVO_TRY_CTX(auto mouths, mouth_assessments(conn, ids),
                 step_message("mouth assessments", asset_id));
    TAVO_TRY_CTX(auto heads, head_directions(conn, ids), step_message("head directions", asset_id));
    TAVO_TRY_CTX(auto looking_down, looking_down_assessments(conn, ids),
                 step_message("looking down assessment", asset_id));
    TAVO_TRY_CTX(auto main_subjects, main_subject_assessments(conn, ids),
                 step_message("main subject assessment", asset_id));

    SceneMeta meta;
    meta.asset_id = asset_id;
    // The shortest list sets the bound, so no index below runs past an end.
    const std::size_t n = std::min({kept.size(), eyes.size(), focus.size(), mouths.size(),
                                    heads.size(), looking_down.size(), main_subjects.size()});
    meta.faces.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        meta.faces.push_back(FaceWithAssessments{
            .face = std::move(kept[i]),
            .eye = std::move(eyes[i]),
            .focus = std::move(focus[i]),
            .mouth = std::move(mouths[i]),
            .head_direction = std::move(heads[i]),
            .looking_down = std::move(looking_down[i]),
            .main_subject = std::move(main_subjects[i]),
            .embedding = std::nullopt,
        });
    }

    // `bodies` opens the span of the same name.
    TAVO_TRY_CTX(auto rows, bodies(conn, asset_id), step_message("bodies", asset_id));
    for (auto& body : rows) {
        const base::Uuid id = body.id;
        // A repeated body id would replace the earlier entry. The map iterates in id order, not in
        // the order the query returned.
        meta.bodies.insert_or_assign(id, std::move(body));
    }
    return meta;
}

}  // namespace tavo::query::faces
