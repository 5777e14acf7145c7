/*
 * Computes prototypes for groups of face tracks and merges the groups whose prototypes lie close
 * together. A threshold pass builds a distance matrix over the slots that have a prototype, lets
 * `complete_linkage` turn it into a list of merges and `cut_hierarchy` turn that list into
 * clusters. Clusters free of shared photos become new slots, and the pass starts over until a
 * round merges nothing. Slots, prototypes and similarities are matched by position alone, so they
 * have to change together.
 */
#include "people/identity_prototypes.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <utility>

#include "people/embedding_math.hpp"
#include "people/prototype_similarities.hpp"

namespace tavo::people {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Whether the face may count towards a prototype. A limit excludes a face only when the
// comparison fails outright, so a NaN quality value (a damaged assessment) does not.
bool meets_limits(const FaceObservation& face, const GlobalMatchingConfig& config) {
    if (face.alignment_class == AlignmentClass::Extreme) return false;
    if (static_cast<double>(face.objness) < config.min_objness) return false;
    // Widening to double is exact, so a score stored as 0.9f, about 0.89999998, falls just short
    // of the default 0.9, while 0.85f, about 0.85000002, meets an `objness` limit of 0.85.
    if (static_cast<double>(face.main_subject) < config.min_main_subject) return false;
    const bool frontal = face.alignment_class == AlignmentClass::Frontal;
    const double min_focus =
        frontal ? config.frontal_min_focus_score : config.profile_min_focus_score;
    const std::uint32_t min_area =
        frontal ? config.frontal_min_area_px : config.profile_min_area_px;
    const double max_aspect =
        frontal ? config.frontal_max_aspect_ratio : config.profile_max_aspect_ratio;
    const double max_not_in_view =
        frontal ? config.frontal_max_not_in_view : config.profile_max_not_in_view;
    if (static_cast<double>(face.focus_score) < min_focus) return false;
    if (face.area_px < min_area) return false;
    if (static_cast<double>(face.aspect_ratio) > max_aspect) return false;
    if (static_cast<double>(face.not_in_view) > max_not_in_view) return false;
    return true;
}

// One NaN or infinite value would turn the whole sum, and with it every distance to the
// slot, into NaN: such an embedding says nothing about the person and is left out.
bool all_finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// One merge of the hierarchy: the labels of the two clusters joined and their distance.
struct Merge {
    std::size_t first = 0;
    std::size_t second = 0;
    float distance = 0.0f;
};

// Complete-linkage clustering of n >= 2 points by a nearest-neighbour chain over the n x n
// distance matrix `d` (row after row), which it overwrites. Points are labels 0 .. n - 1,
// and each merge makes the cluster of the next label from n on.
std::vector<Merge> complete_linkage(std::vector<float>& d, std::size_t n) {
    std::vector<Merge> merges;
    merges.reserve(n - 1);
    std::vector<std::uint8_t> alive(n, 1);
    std::vector<std::size_t> label(n);
    std::iota(label.begin(), label.end(), std::size_t{0});
    std::size_t next_label = n;
    std::vector<std::size_t> chain;
    chain.reserve(n);
    // Only moves up: a merged cluster lives on in its lower row and the higher row dies for good,
    // so rows passed over stay dead.
    std::size_t lowest_alive = 0;
    while (merges.size() < n - 1) {
        if (chain.empty()) {
            while (lowest_alive < n && alive[lowest_alive] == 0) ++lowest_alive;
            assert(lowest_alive < n && "at least one active slot remains");
            if (lowest_alive >= n) break;
            chain.push_back(lowest_alive);
        }
        const std::size_t top = chain.back();
        const float* row = d.data() + top * n;
        std::size_t nn = kNone;
        float best = 0.0f;
        for (std::size_t b = 0; b < n; ++b) {
            if (b == top || alive[b] == 0) continue;
            // The strict comparison gives a tie to the lowest row, which makes the result
            // repeatable and keeps the chain from circling among equal distances.
            if (nn == kNone || row[b] < best) {
                nn = b;
                best = row[b];
            }
        }
        assert(nn != kNone && "at least one other active slot exists");
        if (nn == kNone) break;
        // The two topmost entries are each other's nearest, so they can merge at once. With
        // distances 0-1 at 0.1, 1-2 at 0.15 and 0-2 at 0.3, the chain goes 0, 1, back to 0 and
        // joins those two under label 3; their distance to 2 becomes 0.3, and the second merge
        // joins labels 2 and 3.
        if (chain.size() >= 2 && chain[chain.size() - 2] == nn) {
            // The rest of the chain stays valid, since taking the larger distance never brings a
            // merged cluster nearer to another than its nearer half was.
            chain.pop_back();
            chain.pop_back();
            const std::size_t lo = std::min(top, nn);
            const std::size_t hi = std::max(top, nn);
            merges.push_back(
                {std::min(label[lo], label[hi]), std::max(label[lo], label[hi]), best});
            float* lo_row = d.data() + lo * n;
            const float* hi_row = d.data() + hi * n;
            for (std::size_t k = 0; k < n; ++k) {
                if (k == lo || k == hi || alive[k] == 0) continue;
                const float linked = std::max(lo_row[k], hi_row[k]);
                lo_row[k] = linked;
                // The search reads whole rows, so the mirrored entry has to follow. Row and column
                // `hi` go stale, but `alive` keeps them out of later searches.
                d[k * n + lo] = linked;
            }
            alive[hi] = 0;
            label[lo] = next_label++;
        } else {
            chain.push_back(nn);
        }
    }
    return merges;
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

// The clusters of the hierarchy cut at distance `cut` (a merge exactly at the cut is
// applied), each as its points in ascending order, ordered by their lowest point.
std::vector<std::vector<std::size_t>> cut_hierarchy(std::span<const Merge> merges, std::size_t n,
                                                    float cut) {
    std::vector<std::size_t> leaf(n + merges.size());
    std::iota(leaf.begin(), leaf.begin() + static_cast<std::ptrdiff_t>(n), std::size_t{0});
    // One point stands for each merged cluster. This works because a complete-linkage merge is
    // never closer than the merges inside it: if it passes the cut, its parts were already united.
    for (std::size_t k = 0; k < merges.size(); ++k) leaf[n + k] = leaf[merges[k].first];
    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    for (const Merge& merge : merges) {
        // Merges come in chain order, not by distance, so one beyond the cut is skipped rather
        // than ending the loop. With merges at 0.1 and 0.3 and a cut of 0.2, points 0 and 1 unite
        // and 2 stays alone.
        if (!(merge.distance <= cut)) continue;
        const std::size_t r1 = find_root(parent, leaf[merge.first]);
        const std::size_t r2 = find_root(parent, leaf[merge.second]);
        if (r1 != r2) parent[r1] = r2;
    }
    std::vector<std::size_t> group_of_root(n, kNone);
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t root = find_root(parent, i);
        if (group_of_root[root] == kNone) {
            group_of_root[root] = groups.size();
            groups.emplace_back();
        }
        groups[group_of_root[root]].push_back(i);
    }
    return groups;
}

// Whether two tracks of the slots at these positions have a face on one photo.
bool tracks_share_a_photo(std::span<const IdentitySlot> slots,
                          std::span<const std::size_t> members) {
    std::size_t total = 0;
    for (const std::size_t m : members) {
        // The tracks' own photos are counted, not the slot's union, so two tracks inside one slot
        // that share a photo keep that slot out of the merge too.
        for (const MatchTrack& track : slots[m].tracks) total += track.photos.size();
    }
    std::unordered_set<Uuid> seen;
    seen.reserve(total);
    for (const std::size_t m : members) {
        for (const MatchTrack& track : slots[m].tracks) {
            for (const Uuid& photo : track.photos) {
                if (!seen.insert(photo).second) return true;
            }
        }
    }
    return false;
}

}  // namespace

Prototype slot_prototype(std::span<const MatchTrack> tracks, const FaceCatalog& catalog,
                         const GlobalMatchingConfig& config) {
    std::vector<float> sum;
    // A flag of its own, because an empty `sum` does not prove that no face has passed: a first
    // face with an empty embedding fixes the length at zero, and the result is then nothing.
    bool started = false;
    for (const MatchTrack& track : tracks) {
        for (const Uuid& face_id : track.face_ids) {
            const FaceObservation* face = catalog.get(face_id);
            if (face == nullptr || !meets_limits(*face, config)) continue;
            if (!all_finite(face->embedding)) continue;
            if (!started) {
                sum = face->embedding;
                started = true;
            } else if (face->embedding.size() == sum.size()) {
                add_into(sum, face->embedding);
            }
        }
    }
    if (sum.empty()) return std::nullopt;
    const float squares = dot_product(sum, sum);
    // Finite embeddings of an absurd size can still overflow the sum of squares.
    if (!(squares > 0.0f) || !std::isfinite(squares)) return std::nullopt;
    std::vector<float> prototype;
    // The sum is not divided by the number of faces, as scaling to unit length removes that
    // factor: (1, 0) and (0, 1) give about (0.71, 0.71) either way.
    unit_vector(sum, prototype);
    return prototype;
}

namespace detail {

void merge_at_threshold(const GlobalMatchingConfig& config, std::vector<IdentitySlot>& slots,
                        std::vector<Prototype>& prototypes, const FaceCatalog& catalog,
                        float threshold, PrototypeSimilarities& similarities) {
    assert(slots.size() == prototypes.size() && similarities.size() == prototypes.size());
    // A threshold of 0.8 gives a cut near 0.2: a pair at similarity 0.85 is 0.15 apart and within
    // it, a pair at 0.75 is 0.25 apart and beyond it.
    const float cut = 1.0f - threshold;
    std::vector<float> d;
    // Each repeat has at least one slot fewer than the round before, so the loop ends.
    for (;;) {
        // Maps matrix rows to slot positions: with prototypes at 0, 2 and 3, row 1 is slot 2.
        // Slots without a prototype are not clustered but are carried along.
        std::vector<std::size_t> active;
        for (std::size_t i = 0; i < prototypes.size(); ++i) {
            if (prototypes[i]) active.push_back(i);
        }
        const std::size_t n = active.size();
        if (n < 2) return;

        d.assign(n * n, 0.0f);
        for (std::size_t a = 0; a < n; ++a) {
            for (std::size_t b = a + 1; b < n; ++b) {
                // Rounding can lift a similarity slightly above 1; the distance is then held at 0.
                const float distance = 1.0f - similarities(active[a], active[b]);
                // A NaN can only come from damaged input; it must keep the pair apart.
                const float clamped = std::isnan(distance) ? std::numeric_limits<float>::infinity()
                                                           : std::max(distance, 0.0f);
                d[a * n + b] = clamped;
                d[b * n + a] = clamped;
            }
        }
        const std::vector<Merge> merges = complete_linkage(d, n);
        const auto groups = cut_hierarchy(merges, n, cut);

        std::vector<std::uint8_t> consumed(slots.size(), 0);
        std::vector<IdentitySlot> merged_slots;
        std::vector<Prototype> merged_prototypes;
        std::vector<std::size_t> members;
        for (const auto& group : groups) {
            if (group.size() < 2) continue;
            members.clear();
            for (const std::size_t a : group) members.push_back(active[a]);
            // Tested before anything is moved, so a refused cluster leaves its slots whole. No
            // smaller part of it is tried in this round.
            if (tracks_share_a_photo(slots, members)) continue;
            IdentitySlot merged;
            for (const std::size_t m : members) {
                IdentitySlot& member = slots[m];
                merged.photos.insert(member.photos.begin(), member.photos.end());
                // Empties the member's tracks, so from here on `consumed` has to keep the slot
                // from being carried over.
                std::move(member.tracks.begin(), member.tracks.end(),
                          std::back_inserter(merged.tracks));
                consumed[m] = 1;
            }
            // Has to come before the slot is moved into its list. The result may be empty, and the
            // merged slot then sits out later rounds.
            merged_prototypes.push_back(slot_prototype(merged.tracks, catalog, config));
            merged_slots.push_back(std::move(merged));
        }
        if (merged_slots.empty()) return;

        std::vector<std::size_t> kept;
        std::vector<IdentitySlot> next_slots;
        std::vector<Prototype> next_prototypes;
        next_slots.reserve(slots.size());
        next_prototypes.reserve(slots.size());
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (consumed[i] != 0) continue;
            kept.push_back(i);
            next_slots.push_back(std::move(slots[i]));
            next_prototypes.push_back(std::move(prototypes[i]));
        }
        for (std::size_t g = 0; g < merged_slots.size(); ++g) {
            next_slots.push_back(std::move(merged_slots[g]));
            next_prototypes.push_back(std::move(merged_prototypes[g]));
        }
        slots = std::move(next_slots);
        prototypes = std::move(next_prototypes);
        // With five slots where 1 and 3 merged, `kept` is 0, 2, 4 and the merged slot lands at
        // position 3. The call needs the new prototypes in place, led by the kept ones in the same
        // order as their old positions.
        similarities.reorder(kept, prototypes);
    }
}

}  // namespace detail

void merge_at_threshold(const GlobalMatchingConfig& config, std::vector<IdentitySlot>& slots,
                        std::vector<Prototype>& prototypes, const FaceCatalog& catalog,
                        float threshold) {
    // Lists of different lengths cannot be paired up: they are left as they are.
    if (prototypes.size() != slots.size()) return;
    detail::PrototypeSimilarities similarities(prototypes);
    detail::merge_at_threshold(config, slots, prototypes, catalog, threshold, similarities);
}

}  // namespace tavo::people
