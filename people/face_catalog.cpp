/*
 * Turns loaded embedding records into plain observations, indexes them, and condenses a track's
 * face ids into what matching needs. Both indexes hold positions in one vector instead of copies,
 * so lookups hand out pointers and views into the catalog itself, and match_track reads its faces
 * through them.
 */
#include "people/face_catalog.hpp"

#include <algorithm>
#include <utility>

namespace tavo::people {

FaceObservation observe_face(const query::face_embeddings::FaceEmbeddingRecord& record,
                             query::face_embeddings::FaceEmbeddingData data) {
    FaceObservation out;
    out.embedding = std::move(data.embedding);
    out.alignment_class = data.alignment_class;
    out.face_id = record.face_id;
    out.asset_id = record.asset_id;
    out.objness = record.objness;
    out.main_subject = record.main.value_or(0.0f);
    out.focus_score = record.score.value_or(0.0f);
    // The sign is tested before the cast, since -1 would otherwise become 4294967295.
    out.area_px =
        record.area_px && *record.area_px > 0 ? static_cast<std::uint32_t>(*record.area_px) : 0;
    out.yaw = record.yaw.value_or(0.0f);
    out.pitch = record.pitch.value_or(0.0f);
    out.center_x = (record.xmin + record.xmax) * 0.5f;
    out.center_y = (record.ymin + record.ymax) * 0.5f;
    // An inverted box, say xmin 0.6 and xmax 0.4, gets width 0 instead of -0.2, which sends the
    // ratio below to its fallback.
    out.width = std::max(record.xmax - record.xmin, 0.0f);
    out.height = std::max(record.ymax - record.ymin, 0.0f);
    out.aspect_ratio = out.width > 0.0f ? out.height / out.width : 1.0f;
    out.not_in_view = record.not_in_view.value_or(0.0f);
    return out;
}

FaceCatalog::FaceCatalog(std::vector<FaceObservation> faces) : faces_(std::move(faces)) {
    position_of_face_.reserve(faces_.size());
    for (std::size_t i = 0; i < faces_.size(); ++i) {
        // emplace keeps an entry already there, while the photo list takes every position: ids A,
        // B, A of one photo map A to 0 and the photo to 0, 1, 2.
        position_of_face_.emplace(faces_[i].face_id, i);
        positions_of_photo_[faces_[i].asset_id].push_back(i);
    }
}

const FaceObservation* FaceCatalog::get(const Uuid& face_id) const {
    const auto it = position_of_face_.find(face_id);
    return it == position_of_face_.end() ? nullptr : &faces_[it->second];
}

std::span<const std::size_t> FaceCatalog::positions_of_photo(const Uuid& asset_id) const {
    const auto it = positions_of_photo_.find(asset_id);
    if (it == positions_of_photo_.end()) return {};
    return it->second;
}

MatchTrack match_track(std::vector<Uuid> face_ids, const FaceCatalog& catalog) {
    MatchTrack out;
    for (const auto& id : face_ids) {
        const FaceObservation* face = catalog.get(id);
        if (face == nullptr) continue;
        out.photos.insert(face->asset_id);
        if (face->alignment_class == AlignmentClass::Frontal) out.has_frontal = true;
    }
    // Moved only after the loop has read the ids; ids unknown to the catalog stay in the list.
    out.face_ids = std::move(face_ids);
    return out;
}

}  // namespace tavo::people
