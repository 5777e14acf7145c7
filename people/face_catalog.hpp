#pragma once
// The usable faces of one people identification run, loaded once and shared read-only by
// local face tracking and global identity matching, with the records those two hand over:
// the faces of one photo of a scene, and one local track.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/uuid.hpp"
#include "query/face_embeddings.hpp"

namespace tavo::people {

using base::Uuid;
using query::face_embeddings::AlignmentClass;

// One usable face of the run. The box values are those of the normalised face box.
struct FaceObservation {
    std::vector<float> embedding;
    Uuid face_id;
    Uuid asset_id;  // the photo
    float objness = 0.0f;
    float main_subject = 0.0f;  // 0 without a main-subject assessment
    float focus_score = 0.0f;   // 0 without a focus assessment
    std::uint32_t area_px = 0;  // 0 when absent or negative
    float aspect_ratio = 1.0f;  // height / width, 1 for a box without width
    float yaw = 0.0f;           // 0 without a head direction
    float pitch = 0.0f;
    float center_x = 0.0f;
    float center_y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    float not_in_view = 0.0f;  // 0 without an eye assessment
    AlignmentClass alignment_class = AlignmentClass::Frontal;

    friend bool operator==(const FaceObservation&, const FaceObservation&) = default;
};

// The observation of a loaded face whose stored embedding decoded as `data`.
FaceObservation observe_face(const query::face_embeddings::FaceEmbeddingRecord& record,
                             query::face_embeddings::FaceEmbeddingData data);

// The faces of the run in the order the run built them, with a lookup by face id and one by
// photo. The lookups are built with the catalog, which nothing changes afterwards, so any
// number of threads may read it at once.
class FaceCatalog {
  public:
    FaceCatalog() = default;
    explicit FaceCatalog(std::vector<FaceObservation> faces);

    [[nodiscard]] std::span<const FaceObservation> faces() const { return faces_; }
    [[nodiscard]] std::size_t size() const { return faces_.size(); }
    [[nodiscard]] const FaceObservation& operator[](std::size_t position) const {
        return faces_[position];
    }

    // The face with this id, or null when the run has none. A face listed twice is found
    // at its first place.
    [[nodiscard]] const FaceObservation* get(const Uuid& face_id) const;
    // The positions of the photo's faces in list order; empty when it has none.
    [[nodiscard]] std::span<const std::size_t> positions_of_photo(const Uuid& asset_id) const;

  private:
    std::vector<FaceObservation> faces_;
    std::unordered_map<Uuid, std::size_t> position_of_face_;
    std::unordered_map<Uuid, std::vector<std::size_t>> positions_of_photo_;
};

// One photo of a scene as local tracking receives it.
struct PhotoFaces {
    Uuid asset_id;
    std::vector<std::size_t> positions;  // in the catalog

    friend bool operator==(const PhotoFaces&, const PhotoFaces&) = default;
};

// One local track as global matching receives it.
struct MatchTrack {
    std::vector<Uuid> face_ids;  // in the track's order
    // The photos of those faces that the catalog knows.
    std::unordered_set<Uuid> photos;
    // Whether one of the faces the catalog knows is frontal.
    bool has_frontal = false;

    friend bool operator==(const MatchTrack&, const MatchTrack&) = default;
};

// The track of these faces; faces unknown to the catalog add no photo and are not frontal.
MatchTrack match_track(std::vector<Uuid> face_ids, const FaceCatalog& catalog);

}  // namespace tavo::people
