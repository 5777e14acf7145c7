/*
 * Seeds one slot per track, splits the slots into a frontal and a profile list, and lets slots
 * absorb each other until the survivors are the identities. Within each list merging runs over
 * falling thresholds; the lists are then pooled for joins across poses, stripped of outlier faces
 * and filtered by size. Tracks are moved from slot to slot, never duplicated, and slots,
 * prototypes and similarities are matched purely by index, so they have to be built in the same
 * order.
 */
#include "people/global_matching.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <unordered_set>
#include <utility>

#include "people/embedding_math.hpp"
#include "people/prototype_similarities.hpp"

namespace tavo::people {

namespace {

using detail::PrototypeSimilarities;
using query::people::MatchedIdentity;

// One pose's slots with their prototypes and the similarities between them.
struct PoseSlots {
    // Index i names the same slot in both lists when merging starts. After join_across_poses only
    // the slots are filled, so nothing later may rely on the other two members.
    std::vector<IdentitySlot> slots;
    std::vector<Prototype> prototypes;
    PrototypeSimilarities similarities;
};

void merge_over_schedule(const GlobalMatchingConfig& config, std::span<const float> thresholds,
                         PoseSlots& pose, const FaceCatalog& catalog) {
    // Returning here leaves the similarities unbuilt; join_across_poses compares their size with
    // the slot count and builds them when needed.
    if (pose.slots.size() < 2) return;
    pose.similarities = PrototypeSimilarities(pose.prototypes);
    for (const float threshold : thresholds) {
        detail::merge_at_threshold(config, pose.slots, pose.prototypes, catalog, threshold,
                                   pose.similarities);
    }
}

// A pair with a < b, in which a absorbs b. Frontal slots take the lower indices, so in a mixed
// pair a is the frontal one.
struct Candidate {
    std::size_t a = 0;
    float similarity = 0.0f;
    std::size_t b = 0;
};

// Whether the photo sets allow joining two slots: no shared photo, or (when tolerated) a
// share below the configured fraction of many photos.
bool photos_allow_join(const GlobalMatchingConfig& config, const std::unordered_set<Uuid>& a,
                       const std::unordered_set<Uuid>& b) {
    std::size_t only_in_b = 0;
    for (const Uuid& photo : b) {
        if (!a.contains(photo)) ++only_in_b;
    }
    // Shared photos count twice here. With 60 and 50 photos of which 2 are shared, both is 110,
    // together 108 and shared 2, giving a fraction of 2 / 110, about 0.018. Two identical sets
    // reach 0.5, the highest value possible.
    const std::size_t both = a.size() + b.size();
    const std::size_t together = a.size() + only_in_b;
    const std::size_t shared = both - together;
    // Two empty sets also leave here, before the division by both.
    if (shared == 0) return true;
    if (!config.tolerant_merge) return false;
    const float fraction = static_cast<float>(shared) / static_cast<float>(both);
    return fraction < config.tolerant_merge_max_shared_fraction &&
           together >= config.tolerant_merge_min_photos;
}

// Joins profile slots to frontal ones (and frontal ones to each other) pairwise, most similar
// pair first, over the cross-pose schedule, and leaves the slots split back by pose in the
// two lists (a slot that absorbed another counts as frontal).
void join_across_poses(const GlobalMatchingConfig& config, PoseSlots& frontal, PoseSlots& profile) {
    const std::size_t n = frontal.slots.size() + profile.slots.size();
    std::vector<Prototype> prototypes;
    prototypes.reserve(n);
    // Frontal entries go first, then profile ones; the slots are appended in the same order below,
    // so one index serves both lists and the joined similarities.
    std::move(frontal.prototypes.begin(), frontal.prototypes.end(), std::back_inserter(prototypes));
    std::move(profile.prototypes.begin(), profile.prototypes.end(), std::back_inserter(prototypes));
    // Each pose list brings its similarities along; only the pairs across poses are new.
    if (frontal.similarities.size() != frontal.slots.size())
        frontal.similarities = PrototypeSimilarities(
            std::span<const Prototype>(prototypes).first(frontal.slots.size()));
    // Reads the pooled list because the pose's own prototypes have been moved out by now. With 3
    // frontal slots the profile part starts at index 3.
    if (profile.similarities.size() != profile.slots.size())
        profile.similarities = PrototypeSimilarities(
            std::span<const Prototype>(prototypes).subspan(frontal.slots.size()));
    PrototypeSimilarities similarities =
        PrototypeSimilarities::joined(frontal.similarities, profile.similarities, prototypes);

    std::vector<IdentitySlot> slots;
    slots.reserve(n);
    std::vector<std::uint8_t> is_frontal(n, 0);
    std::fill(is_frontal.begin(),
              is_frontal.begin() + static_cast<std::ptrdiff_t>(frontal.slots.size()), 1);
    std::move(frontal.slots.begin(), frontal.slots.end(), std::back_inserter(slots));
    std::move(profile.slots.begin(), profile.slots.end(), std::back_inserter(slots));
    // The weight of each slot when prototypes are averaged. It counts listed ids, including those
    // the catalog does not know.
    std::vector<float> face_count(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t faces = 0;
        for (const MatchTrack& track : slots[i].tracks) faces += track.face_ids.size();
        face_count[i] = static_cast<float>(faces);
    }
    // Absorbed slots are only marked, not erased, so the indices held by the candidates and the
    // similarities stay valid through all thresholds.
    std::vector<std::uint8_t> present(n, 1);
    std::vector<std::uint8_t> changed(n, 0);

    std::vector<std::size_t> active;
    std::vector<Candidate> candidates;
    std::vector<float> joined_prototype;
    for (const float threshold : config.cross_pose_thresholds) {
        active.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (present[i] != 0 && prototypes[i]) active.push_back(i);
        }
        // Absorbed slots never come back, so later thresholds could not find a pair either.
        if (active.size() < 2) break;
        // Similarities are renewed only between thresholds. Within one pass, slot 0 may absorb 5
        // at 0.9 and then 7 at 0.8, the second on the similarity it had before the first join.
        for (const std::size_t i : active) {
            if (changed[i] != 0) similarities.refresh(i, prototypes);
            changed[i] = 0;
        }

        candidates.clear();
        for (std::size_t x = 0; x < active.size(); ++x) {
            const std::size_t a = active[x];
            for (std::size_t y = x + 1; y < active.size(); ++y) {
                const std::size_t b = active[y];
                // Two profile-only slots are never joined here, and a profile slot never
                // turns frontal in this stage (it can only be absorbed), so their pairs need
                // no place in the list.
                if (is_frontal[a] == 0 && is_frontal[b] == 0) continue;
                const float s = similarities(a, b);
                // A NaN similarity fails this test, which also keeps NaN out of the sort, whose
                // comparison would not be a valid ordering with it.
                if (s >= threshold) candidates.push_back({a, s, b});
            }
        }
        // Each pair occurs once per pass, so comparing the indices last makes the order total and
        // the result independent of how std::sort treats ties.
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& l, const Candidate& r) {
            if (l.similarity != r.similarity) return l.similarity > r.similarity;
            if (l.a != r.a) return l.a < r.a;
            return l.b < r.b;
        });

        for (const Candidate& c : candidates) {
            const std::size_t a = c.a;
            const std::size_t b = c.b;
            // An earlier join may have used up either slot: after (0, 5) at 0.9, the pair (3, 5)
            // at 0.8 is dropped, not redirected to (0, 3). The check also guards the dereferences
            // below, as a prototype is reset only together with its present mark.
            if (present[a] == 0 || present[b] == 0) continue;
            if (is_frontal[a] == 0 && is_frontal[b] == 0) continue;
            // Unlike the similarity, the photo sets are current: photos gained from a join earlier
            // in this pass can block this one.
            if (!photos_allow_join(config, slots[a].photos, slots[b].photos)) continue;

            std::vector<float>& pa = *prototypes[a];
            const std::vector<float>& pb = *prototypes[b];
            if (pa.size() == pb.size()) {
                // Weighting by faces keeps a small slot from pulling a large one: 30 and 10 faces
                // give weights 0.75 and 0.25.
                const float total = face_count[a] + face_count[b];
                const float wa = face_count[a] / total;
                const float wb = face_count[b] / total;
                joined_prototype.resize(pa.size());
                for (std::size_t k = 0; k < pa.size(); ++k)
                    joined_prototype[k] = wa * pa[k] + wb * pb[k];
            } else {
                // Prototypes of different lengths cannot be averaged, so a keeps its own, while
                // the photos, tracks and face counts are still combined.
                joined_prototype = pa;
            }
            // An average of unit vectors is usually shorter than 1, so it is scaled back to keep
            // later dot products comparable with the thresholds. unit_vector fills its output
            // before measuring its input, so the two must be separate buffers.
            unit_vector(joined_prototype, pa);
            prototypes[b].reset();
            face_count[a] += face_count[b];
            face_count[b] = 0.0f;
            slots[a].photos.insert(slots[b].photos.begin(), slots[b].photos.end());
            std::move(slots[b].tracks.begin(), slots[b].tracks.end(),
                      std::back_inserter(slots[a].tracks));
            slots[b] = IdentitySlot{};
            present[b] = 0;
            is_frontal[a] = 1;
            changed[a] = 1;
        }
    }

    frontal = PoseSlots{};
    profile = PoseSlots{};
    // Walking the indices upwards keeps the survivors in their earlier order within each pose.
    for (std::size_t i = 0; i < n; ++i) {
        if (present[i] == 0) continue;
        (is_frontal[i] != 0 ? frontal : profile).slots.push_back(std::move(slots[i]));
    }
}

// Removes from the identity the faces unlike more than `outlier_percent` of its other faces
// (similarity below 0.1), and the tracks left without a face.
void remove_outliers(const GlobalMatchingConfig& config, IdentitySlot& identity,
                     const FaceCatalog& catalog) {
    // At least 2, so that the divisor m - 1 below cannot be 0.
    const std::uint64_t min_faces = std::max<std::uint64_t>(config.outlier_min_faces, 2);
    std::size_t listed = 0;
    for (const MatchTrack& track : identity.tracks) listed += track.face_ids.size();
    if (listed < min_faces) return;

    std::vector<const FaceObservation*> faces;
    faces.reserve(listed);
    for (const MatchTrack& track : identity.tracks) {
        for (const Uuid& id : track.face_ids) {
            if (const FaceObservation* face = catalog.get(id)) faces.push_back(face);
        }
    }
    const std::size_t m = faces.size();
    // Checked again because ids unknown to the catalog were listed but give no face to compare.
    if (m < min_faces) return;

    // How many of the other faces each face is unlike. Counting pair by pair gives what the
    // full similarity matrix would, in memory linear in the identity's size.
    constexpr float kUnlike = 0.1f;
    std::vector<std::size_t> unlike(m, 0);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = i + 1; j < m; ++j) {
            if (dot_product(faces[i]->embedding, faces[j]->embedding) < kUnlike) {
                ++unlike[i];
                ++unlike[j];
            }
        }
    }
    std::unordered_set<Uuid> outliers;
    for (std::size_t i = 0; i < m; ++i) {
        // All counts are complete before any face goes, so an outlier still counts against the
        // others. With 11 faces and a limit of 50, a face unlike 5 of the other 10 stays and one
        // unlike 6 is removed.
        const double percent =
            (static_cast<double>(unlike[i]) / static_cast<double>(m - 1)) * 100.0;
        if (percent > config.outlier_percent) outliers.insert(faces[i]->face_id);
    }
    if (outliers.empty()) return;

    std::vector<MatchTrack> tracks;
    // Rebuilt from the remaining faces, not reduced, since a photo may still be held by another
    // face. The photo minimum in match_identities is tested on this set.
    identity.photos.clear();
    for (MatchTrack& track : identity.tracks) {
        // Only faces found in the catalog can be outliers, so unknown ids survive and can keep a
        // track alive without photos.
        std::erase_if(track.face_ids, [&](const Uuid& id) { return outliers.contains(id); });
        if (track.face_ids.empty()) continue;
        track.photos.clear();
        for (const Uuid& id : track.face_ids) {
            if (const FaceObservation* face = catalog.get(id)) track.photos.insert(face->asset_id);
        }
        identity.photos.insert(track.photos.begin(), track.photos.end());
        tracks.push_back(std::move(track));
    }
    identity.tracks = std::move(tracks);
}

}  // namespace

std::vector<MatchedIdentity> match_identities(const GlobalMatchingConfig& config,
                                              std::vector<MatchTrack> tracks,
                                              const FaceCatalog& catalog,
                                              ProgressReporter& progress) {
    if (tracks.empty()) {
        for (int i = 0; i < kMatchingProgressSteps; ++i) progress.advance();
        return {};
    }

    PoseSlots frontal;
    PoseSlots profile;
    for (MatchTrack& track : tracks) {
        IdentitySlot slot;
        slot.photos = track.photos;
        // Read before the track is moved into the slot.
        const bool has_frontal = track.has_frontal;
        slot.tracks.push_back(std::move(track));
        Prototype prototype = slot_prototype(slot.tracks, catalog, config);
        if (!prototype) continue;  // no usable face: the track belongs to no identity
        PoseSlots& pose = has_frontal ? frontal : profile;
        pose.slots.push_back(std::move(slot));
        pose.prototypes.push_back(std::move(prototype));
    }
    tracks.clear();
    progress.advance();

    merge_over_schedule(config, config.frontal_thresholds, frontal, catalog);
    progress.advance();
    merge_over_schedule(config, config.profile_thresholds, profile, catalog);
    progress.advance();

    // One slot in each list is enough, even though neither list had anything to merge by itself.
    // When this step is skipped, the lists go on as they are.
    if (config.cross_pose_merge && frontal.slots.size() + profile.slots.size() >= 2)
        join_across_poses(config, frontal, profile);
    progress.advance();

    // Frontal identities go first, which fixes the order of the final numbering.
    std::vector<IdentitySlot> identities = std::move(frontal.slots);
    std::move(profile.slots.begin(), profile.slots.end(), std::back_inserter(identities));
    frontal = PoseSlots{};
    profile = PoseSlots{};
    if (config.outlier_removal) {
        for (IdentitySlot& identity : identities) remove_outliers(config, identity, catalog);
        // Outlier removal can empty an identity: if all its faces are unlike each other, each
        // reaches 100 percent.
        std::erase_if(identities, [](const IdentitySlot& slot) { return slot.tracks.empty(); });
    }
    progress.advance();

    std::vector<MatchedIdentity> result;
    for (const IdentitySlot& identity : identities) {
        std::vector<Uuid> face_ids;
        for (const MatchTrack& track : identity.tracks)
            face_ids.insert(face_ids.end(), track.face_ids.begin(), track.face_ids.end());
        if (face_ids.size() < config.min_identity_faces) continue;
        if (identity.photos.size() < config.min_identity_photos) continue;
        // The number is the count of identities kept so far. Face counts 5, 1, 4 with a minimum of
        // 3 yield numbers 0 and 1 if the photo minimum is met.
        result.push_back({static_cast<std::uint32_t>(result.size()), std::move(face_ids)});
    }
    return result;
}

}  // namespace tavo::people
