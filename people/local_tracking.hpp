#pragma once
// Local face tracking: follows the faces of one scene from photo to photo and groups the
// faces that show the same person inside the scene into tracks. Within a scene people come
// back from photo to photo, close to where they stood before, so linking there is cheap and
// reliable; global matching then joins the tracks of all scenes into people.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/uuid.hpp"
#include "people/face_catalog.hpp"

namespace tavo::people {

struct LocalTrackingConfig {
    // From 2 on, tracks seen on fewer distinct photos are dropped at the end.
    std::uint64_t min_photos_per_track = 1;
    // The lowest main-subject score a face needs (a face without one scores 0).
    double min_main_subject = 0.9;
    // The lowest detection score a face needs.
    double min_objness = 0.8;
    // The lowest focus score a face needs; tested only when above 0.
    double min_focus_score = 0.0;
    // The most tracks offered to re-identification for one photo (the oldest first).
    std::uint64_t max_candidate_tracks = 5000;
    // The most faces of one photo that enter tracking (the first ones).
    std::uint64_t max_faces_per_photo = 100;
    // The lowest similarity for linking a face to a face of the previous photo.
    float link_min_similarity = 0.4f;
    // The lowest similarity for re-identifying a face with a track.
    float reid_min_similarity = 0.6f;
    // The proximity radius, as a multiple of the smaller side of the previous face's box.
    float proximity_radius_factor = 1.5f;
    // The similarity added for a face inside that radius.
    float proximity_bonus = 0.2f;
    bool use_proximity = true;
};

struct LocalTracks {
    // Every track's faces in the order they joined it (photo order). Track ids count from 0
    // in order of creation.
    std::map<std::uint32_t, std::vector<Uuid>> faces_of_track;
    std::int32_t scene_id = 0;

    friend bool operator==(const LocalTracks&, const LocalTracks&) = default;
};

// Tracks the faces of one scene's photos, given in capture order, each with the positions
// of its faces in `catalog`. A face enters tracking when its detection and main-subject
// scores (and, when asked, its focus score) reach the configured minimums; a NaN score
// passes. For each photo, its faces are linked one-to-one to the previous photo's faces by
// embedding similarity (plus a bonus for a face that stayed in place), the rest are matched
// to the scene's other tracks by their mean direction, and every face still unmatched opens
// a new track. Tracks are never closed, so a person missing from some photos is found again
// by the second step. Nothing when no face passes the filter; with a single photo left,
// every face is a track of its own. A pure computation on the caller's thread.
std::optional<LocalTracks> track_faces_in_scene(const LocalTrackingConfig& config,
                                                std::int32_t scene_id,
                                                std::span<const PhotoFaces> photos,
                                                const FaceCatalog& catalog);

}  // namespace tavo::people
