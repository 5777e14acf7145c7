/*
 * Reads the foreground faces of each photo and joins four kinds of assessment to them by position,
 * then puts the faces in order. The ids are collected in step with the faces and passed to each
 * assessment query, whose results are matched back by index. Failed queries are logged and become
 * absent data, so no error reaches the caller.
 */
#include "engine/duplicates/face_loading.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "engine/duplicates/cascade.hpp"
#include "query/faces.hpp"

namespace tavo::engine::duplicates {
namespace {

// One assessment per face, aligned with the faces (the query gives either assessments or
// optional ones); every face without one when the query failed.
template <typename T, typename Loaded>
std::vector<std::optional<T>> aligned_or_absent(Loaded loaded, std::size_t count, const char* label,
                                                const base::Uuid& asset_id) {
    // Sized up front, so the caller may index every face whatever the query returned.
    std::vector<std::optional<T>> out(count);
    if (!loaded.ok()) {
        TAVO_WARN(kCascadeTarget, "Failed to load {} for asset {}: {}", label,
                  asset_id.to_hyphenated(), loaded.error().message());
        return out;
    }
    // Result i is taken to belong to face i. A shorter result leaves the remaining faces without
    // an assessment, and surplus entries are ignored.
    for (std::size_t i = 0; i < count && i < loaded->size(); ++i) out[i] = std::move((*loaded)[i]);
    return out;
}

// The asset's face list in face order; none when it has no foreground face or its faces
// cannot be read.
std::optional<std::vector<DuplicateFace>> faces_of(db::Connection& conn,
                                                   const base::Uuid& asset_id) {
    auto rows = query::faces::faces(conn, asset_id);
    if (!rows.ok()) {
        TAVO_WARN(kCascadeTarget, "Failed to load faces for asset {}: {}", asset_id.to_hyphenated(),
                  rows.error().message());
        return std::nullopt;
    }
    std::vector<base::Uuid> ids;
    std::vector<DuplicateFace> faces;
    for (const auto& row : *rows) {
        // Skipped before its id is collected, so `ids` and `faces` stay the same length and order.
        if (row.background) continue;
        DuplicateFace face;
        face.face_id = row.id;
        face.xmin = row.xmin;
        face.xmax = row.xmax;
        face.ymin = row.ymin;
        face.ymax = row.ymax;
        face.eye_icon = row.eye_icon;
        faces.push_back(std::move(face));
        ids.push_back(row.id);
    }
    // Leaves before the four assessment queries, which would have no ids to ask for.
    if (faces.empty()) return std::nullopt;

    const std::size_t n = faces.size();
    auto main_subjects = aligned_or_absent<data::MainSubjectAssessment>(
        query::faces::main_subject_assessments(conn, ids), n, "main_subject assessments", asset_id);
    auto head_directions = aligned_or_absent<data::HeadDirection>(
        query::faces::head_directions(conn, ids), n, "head directions", asset_id);
    auto eyes = aligned_or_absent<data::EyeAssessment>(query::faces::eye_assessments(conn, ids), n,
                                                       "eye assessments", asset_id);
    auto mouths = aligned_or_absent<data::MouthAssessment>(
        query::faces::mouth_assessments(conn, ids), n, "mouth assessments", asset_id);
    for (std::size_t i = 0; i < n; ++i) {
        DuplicateFace& face = faces[i];
        // A score of 0 keeps the face from qualifying whenever the minimum score is above 0.
        face.main_subject_score = main_subjects[i] ? main_subjects[i]->main : 0.0F;
        face.head_direction = std::move(head_directions[i]);
        face.eyes = std::move(eyes[i]);
        face.mouth = std::move(mouths[i]);
    }
    // Has to come after the join: sorting earlier would break the match between face i and ids[i].
    order_faces(faces);
    return faces;
}

}  // namespace

void load_faces(db::Connection& conn, std::span<const data::Asset> assets, FaceTable& faces) {
    // Collected first, so the table is not touched while the database is being read.
    std::vector<std::pair<base::Uuid, std::vector<DuplicateFace>>> kept;
    for (const auto& asset : assets) {
        if (auto list = faces_of(conn, asset.id)) kept.emplace_back(asset.id, std::move(*list));
    }
    faces.reserve(faces.size() + kept.size());
    // A plain insert would keep the old list of a photo already in the table.
    for (auto& [asset_id, list] : kept) faces.insert_or_assign(asset_id, std::move(list));
}

}  // namespace tavo::engine::duplicates
