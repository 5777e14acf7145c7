#pragma once
// Identity slots and their prototypes, the building blocks of global identity matching. A
// slot is a group of tracks believed to show one person; its prototype is the normalised
// mean embedding of the slot's good faces. One threshold pass clusters the prototypes with
// complete linkage under cosine distance, cuts the hierarchy at a similarity threshold and
// merges every cluster whose tracks never share a photo, until nothing more merges.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/uuid.hpp"
#include "people/embedding_math.hpp"
#include "people/face_catalog.hpp"

namespace tavo::people {

// Every setting of global identity matching. The identification run uses these values;
// nothing in the system changes them. Thresholds are cosine similarities between
// prototypes, each list run in its order, from the strictest value down.
struct GlobalMatchingConfig {
    std::vector<float> frontal_thresholds{0.8f, 0.75f, 0.7f, 0.65f, 0.6f, 0.55f, 0.5f};
    std::vector<float> profile_thresholds{0.75f, 0.7f, 0.65f, 0.6f, 0.55f, 0.5f};
    std::vector<float> cross_pose_thresholds{0.8f, 0.75f, 0.7f, 0.65f, 0.6f, 0.55f, 0.5f};
    // An identity with fewer faces, or fewer photos, is left out of the result.
    std::uint64_t min_identity_faces = 1;
    std::uint64_t min_identity_photos = 1;
    // The limits a face has to meet to count towards a prototype.
    double min_objness = 0.85;
    double min_main_subject = 0.9;
    double frontal_min_focus_score = 20.0;
    double frontal_max_aspect_ratio = 2.1;
    double frontal_max_not_in_view = 0.2;
    double profile_min_focus_score = 20.0;
    double profile_max_aspect_ratio = 2.1;
    double profile_max_not_in_view = 0.2;
    // A cross-pose merge despite shared photos needs at least this many photos together.
    std::uint64_t tolerant_merge_min_photos = 10;
    // A face unlike more than this percentage of its identity's other faces is an outlier.
    double outlier_percent = 50.0;
    std::uint64_t outlier_min_faces = 2;
    std::uint32_t frontal_min_area_px = 2500;
    std::uint32_t profile_min_area_px = 2500;
    // A cross-pose merge despite shared photos needs their share below this fraction.
    float tolerant_merge_max_shared_fraction = 0.02f;
    bool cross_pose_merge = true;
    bool tolerant_merge = true;
    bool outlier_removal = true;
};

// An identity under construction.
struct IdentitySlot {
    std::vector<MatchTrack> tracks;
    // The union of the photos of everything merged into the slot.
    std::unordered_set<Uuid> photos;
};

// The prototype of these tracks: the normalised sum of the embeddings of their faces that
// the catalog knows and that pass the configured limits (never an `Extreme` face). A NaN
// quality value does not exclude a face; an embedding holding a non-finite value, or of
// another length than the first passing face's, is left out. Nothing when no face passes
// or the sum has no length.
Prototype slot_prototype(std::span<const MatchTrack> tracks, const FaceCatalog& catalog,
                         const GlobalMatchingConfig& config);

// One threshold pass over the slots and their prototypes (two lists of one length, a
// prototype belonging to the slot at its position). Clusters the slots that have a
// prototype with complete linkage on 1 - similarity and cuts the hierarchy at 1 -
// `threshold` (a cluster exactly at the cut merges). Each cluster of two or more whose
// tracks never share a photo becomes one slot with a prototype recomputed from all its
// faces; a cluster with a shared photo stays apart as a whole. When something merged, the
// lists become the untouched slots in their order followed by the merged slots, and the
// pass runs again; it returns when nothing more merges. Deterministic for a given order.
void merge_at_threshold(const GlobalMatchingConfig& config, std::vector<IdentitySlot>& slots,
                        std::vector<Prototype>& prototypes, const FaceCatalog& catalog,
                        float threshold);

}  // namespace tavo::people
