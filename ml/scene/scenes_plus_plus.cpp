/*
 * Splits photos into scenes in two passes. The first groups them by camera key and orientation,
 * sorts each group, cuts it at wide time gaps and clusters each partition, with a running offset
 * turning partition labels into scene indices for the whole result. The optional second pass
 * regroups that finished result by scene index, clusters again the scenes with enough posed group
 * shots, and rewrites only indices, so the entries keep their order.
 */
#include "ml/scene/scenes_plus_plus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "ml/scene/camera_key.hpp"
#include "ml/scene/clustering.hpp"
#include "ml/scene/saturating.hpp"

namespace tavo::ml::scene {
namespace {

// Absent texts come first; present ones compare byte by byte, a proper prefix first
// (std::string compares its chars as unsigned).
using GroupKey = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The spans borrow the members' embeddings, and label t belongs to members[order[t]], not to
// members[t].
std::vector<std::size_t> cluster_members(std::span<const ScenesPlusPlusMember> members,
                                         std::span<const std::size_t> order, std::size_t window,
                                         float similarity_threshold) {
    std::vector<std::span<const float>> embeddings;
    embeddings.reserve(order.size());
    for (std::size_t i : order) embeddings.emplace_back(members[i].embedding);
    return cluster_in_band(embeddings, window, similarity_threshold);
}

// Scenes made largely of posed group shots are clustered again with the stricter window
// and threshold; a scene that falls apart gives up its index for new ones above all
// others.
void refine_by_faces(std::vector<ScenesPlusPlusAssignment>& result,
                     const ScenesPlusPlusParams& params) {
    std::map<std::uint64_t, std::vector<std::size_t>> scenes;
    std::uint64_t next = 0;
    for (std::size_t pos = 0; pos < result.size(); ++pos) {
        scenes[result[pos].scene_index].push_back(pos);
        // Ends one above the largest index in use, so numbers handed out from it cannot meet an
        // existing scene.
        next = std::max(next, result[pos].scene_index + 1);
    }
    std::vector<std::uint64_t> new_index(result.size());
    for (std::size_t pos = 0; pos < result.size(); ++pos) new_index[pos] = result[pos].scene_index;

    for (auto& [index, positions] : scenes) {
        // Timed photos by capture time, then untimed ones; ties keep result order.
        std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
            const auto& ta = result[a].member.capture_time;
            const auto& tb = result[b].member.capture_time;
            if (ta.has_value() != tb.has_value()) return ta.has_value();
            return ta && *ta < *tb;
        });
        const std::size_t n = positions.size();
        std::size_t posed = 0;
        for (std::size_t pos : positions) {
            if (summarise_faces(result[pos].member.faces, params) == GroupPhotoClass::posed_group) {
                ++posed;
            }
        }
        const float needed = std::ceil(params.group_shot_fraction * static_cast<float>(n));
        // With the default fraction 0.3, a scene of 4 photos needs ceil(1.2) = 2 posed shots. The
        // negated test also skips the scene when the fraction is NaN.
        if (!(static_cast<double>(posed) >= static_cast<double>(needed))) continue;

        std::vector<std::span<const float>> embeddings;
        embeddings.reserve(n);
        for (std::size_t pos : positions) embeddings.emplace_back(result[pos].member.embedding);
        const auto labels = cluster_in_band(embeddings, params.refinement_window_size,
                                            params.refinement_similarity_threshold);
        const std::size_t k = *std::max_element(labels.begin(), labels.end()) + 1;
        if (k <= 1) continue;
        // With indices 0 to 4 in use, a scene 2 that splits in two gets 5 and 6, and the next
        // split starts at 7.
        for (std::size_t t = 0; t < n; ++t) new_index[positions[t]] = next + labels[t];
        next += k;
    }
    for (std::size_t pos = 0; pos < result.size(); ++pos) result[pos].scene_index = new_index[pos];
}

}  // namespace

std::vector<ScenesPlusPlusAssignment> partition_scenes_plus_plus(
    std::span<const ScenesPlusPlusMember> members, const ScenesPlusPlusParams& params) {
    std::vector<ScenesPlusPlusAssignment> result;
    if (members.empty()) return result;
    result.reserve(members.size());

    std::map<GroupKey, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        // Photos without a camera key share one group per orientation. The map's sorted keys make
        // the order of the groups independent of the input order.
        groups[GroupKey{camera_key(m.camera_serial, m.camera_model), m.orientation}].push_back(i);
    }

    std::uint64_t offset = 0;
    for (auto& [key, order] : groups) {
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const auto& ma = members[a];
            const auto& mb = members[b];
            // Untimed photos go first here, the reverse of the refinement pass.
            if (ma.capture_time.has_value() != mb.capture_time.has_value()) {
                return !ma.capture_time.has_value();
            }
            if (ma.capture_time && *ma.capture_time != *mb.capture_time) {
                return *ma.capture_time < *mb.capture_time;
            }
            return ma.pseudo_capture_index < mb.pseudo_capture_index;
        });
        std::size_t start = 0;
        // `end` runs one past the last photo so that the same code closes the final partition.
        for (std::size_t end = 1; end <= order.size(); ++end) {
            bool cut = end == order.size();
            if (!cut) {
                const auto& prev = members[order[end - 1]].capture_time;
                const auto& cur = members[order[end]].capture_time;
                // A missing time on either side never cuts, so untimed photos share a partition
                // with the first timed ones. With the default 30 seconds, times of 0, 10000 and
                // 50000 ms cut only before the third (40 > 30); a gap of exactly 30 does not cut.
                cut = prev && cur &&
                      static_cast<float>(saturating_sub(*cur, *prev)) / 1000.0F >
                          params.partition_time_gap_seconds;
            }
            if (!cut) continue;
            const std::span<const std::size_t> partition(order.data() + start, end - start);
            const auto labels = cluster_members(members, partition, params.temporal_window_size,
                                                params.similarity_threshold);
            std::size_t largest = 0;
            for (std::size_t t = 0; t < partition.size(); ++t) {
                result.push_back({members[partition[t]], offset + labels[t]});
                largest = std::max(largest, labels[t]);
            }
            // Labels 0, 0, 1 at offset 4 become 4, 4, 5, and the next partition starts at 6.
            offset += largest + 1;
            start = end;
        }
    }

    if (params.enable_face_refinement) refine_by_faces(result, params);
    return result;
}

}  // namespace tavo::ml::scene
