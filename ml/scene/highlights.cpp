/*
 * Turns the candidates of one shoot into groups in stages, each handing index lists to the next.
 * valid_candidate_indices decides which candidates are usable, and select_highlights moves those
 * into one list whose positions serve as photo ids from then on. Each serial and orientation pair
 * is sorted by time, cut into runs at large gaps and clustered run by run, with cluster numbers
 * drawn from one shared counter. The clusters of all pairs are then put on one timeline and
 * chained through their best photos, so a final group may mix cameras and orientations.
 */
#include "ml/scene/highlights.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include "base/log.hpp"
#include "ml/scene/clustering.hpp"
#include "ml/scene/saturating.hpp"

namespace tavo::ml::scene {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::highlights";
constexpr std::size_t kNoCluster = std::numeric_limits<std::size_t>::max();

using KeySet = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Truncated toward zero, saturating at the limits; NaN gives 0.
std::int64_t gap_milliseconds(float seconds) {
    // 2.5 s becomes 2500 ms, and 0.0015 s becomes 1 ms. The range tests below must come before the
    // cast, because converting an out-of-range float to an integer is undefined behaviour.
    const float ms = seconds * 1000.0F;
    if (std::isnan(ms)) return 0;
    constexpr float kLimit = 9223372036854775808.0F;  // 2^63
    if (ms >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

bool all_finite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

std::vector<std::size_t> valid_candidate_indices(
    const std::vector<HighlightCandidate>& candidates) {
    std::map<std::size_t, std::size_t> lengths;
    for (const auto& c : candidates) ++lengths[c.embedding.size()];
    std::size_t expected = 0;
    std::size_t best_count = 0;
    for (const auto& [length, count] : lengths) {
        // With three embeddings of length 512 and three of 768, 512 is taken first and then
        // replaced by 768.
        if (count >= best_count) {  // ascending lengths: an equal count goes to the larger
            expected = length;
            best_count = count;
        }
    }
    std::vector<std::size_t> kept;
    kept.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& e = candidates[i].embedding;
        if (e.size() == expected && all_finite(e)) kept.push_back(i);
    }
    const std::size_t dropped = candidates.size() - kept.size();
    if (dropped > 0 && base::log::enabled(base::log::Level::Warn, kTarget)) {
        base::log::write(
            base::log::Level::Warn, kTarget,
            "highlights: dropped candidates with a mismatched or non-finite embedding",
            {{"dropped", std::to_string(dropped)}, {"expected_dim", std::to_string(expected)}});
    }
    return kept;
}

std::vector<HighlightGroup> select_highlights(
    std::vector<HighlightCandidate> candidates,
    const feature_flags::ShootHighlightsSettings& params) {
    if (candidates.empty()) return {};
    std::vector<HighlightCandidate> kept;
    {
        const auto valid = valid_candidate_indices(candidates);
        kept.reserve(valid.size());
        // The indices are distinct, so no candidate is moved from twice. They also ascend, so
        // positions in the kept list follow the order of the input.
        for (std::size_t i : valid) kept.push_back(std::move(candidates[i]));
    }
    if (kept.empty()) return {};
    const std::size_t n = kept.size();
    // The position breaks ties in capture time, which makes this a total order: the unstable
    // std::sort calls below give one fixed result.
    const auto earlier = [&](std::size_t a, std::size_t b) {
        if (kept[a].capture_time != kept[b].capture_time) {
            return kept[a].capture_time < kept[b].capture_time;
        }
        return a < b;
    };

    std::map<KeySet, std::vector<std::size_t>> key_sets;
    for (std::size_t i = 0; i < n; ++i) {
        // A missing serial or orientation is a key value of its own: two candidates without a
        // serial match each other, but not one whose serial is an empty string.
        key_sets[KeySet{kept[i].camera_serial, kept[i].orientation}].push_back(i);
    }

    const std::int64_t gap = gap_milliseconds(params.partition_time_gap_seconds);
    const auto window = static_cast<std::size_t>(params.temporal_window_size);
    std::vector<std::size_t> cluster_of(n, kNoCluster);
    std::size_t clusters = 0;
    std::vector<std::span<const float>> embeddings;
    for (auto& [key, order] : key_sets) {
        std::sort(order.begin(), order.end(), earlier);
        std::size_t start = 0;
        // The loop goes one past the last photo so that the final run is closed too. With times 0,
        // 1000 and 5000 ms and a gap of 2000, it closes the first two photos at end 2 and the
        // third at end 3. A difference equal to the gap does not cut.
        for (std::size_t end = 1; end <= order.size(); ++end) {
            if (end < order.size() && !(saturating_sub(kept[order[end]].capture_time,
                                                       kept[order[end - 1]].capture_time) > gap)) {
                continue;
            }
            embeddings.clear();
            // The spans view the embeddings inside the kept list, which must not grow or move
            // while they are in use.
            for (std::size_t t = start; t < end; ++t)
                embeddings.emplace_back(kept[order[t]].embedding);
            const auto labels = cluster_in_band(embeddings, window, params.similarity_threshold);
            std::vector<std::size_t> number(labels.size(), kNoCluster);
            for (std::size_t t = 0; t < labels.size(); ++t) {
                // Labels are local to a run and serve as indices here, so they must be below the
                // run's size. With 4 clusters numbered so far, labels 0, 0, 1 become 4, 4, 5.
                if (number[labels[t]] == kNoCluster) number[labels[t]] = clusters++;
                cluster_of[order[start + t]] = number[labels[t]];
            }
            start = end;
        }
    }
    // Standalone candidates took part in the clustering (they may bridge others there)
    // and now leave for clusters of their own.
    for (std::size_t i = 0; i < n; ++i) {
        if (kept[i].standalone) cluster_of[i] = clusters++;
    }

    std::vector<std::vector<std::size_t>> members(clusters);
    for (std::size_t i = 0; i < n; ++i) members[cluster_of[i]].push_back(i);
    // A cluster whose photos were all standalone is now empty, and the front() calls below need at
    // least one member.
    std::erase_if(members, [](const auto& m) { return m.empty(); });
    for (auto& m : members) std::sort(m.begin(), m.end(), earlier);
    std::sort(members.begin(), members.end(),
              [&](const auto& a, const auto& b) { return earlier(a.front(), b.front()); });

    const auto best_of = [&](const std::vector<std::size_t>& order) {
        std::size_t best = order.front();
        for (std::size_t i : order) {
            // The strict comparison leaves a tie with the photo that comes first, which is the
            // earlier one in a sorted list.
            if (kept[i].score > kept[best].score) best = i;
        }
        return best;
    };

    std::vector<std::vector<std::size_t>> groups;
    std::size_t previous_best = kNoCluster;
    for (const auto& cluster : members) {
        const std::size_t best = best_of(cluster);
        // Each cluster is compared only with the one just before it in time, not with the whole
        // group. At a threshold of 0.8, similarities of 0.85 and 0.82 chain three clusters even if
        // the first and third differ. A standalone photo breaks the chain on both sides.
        const bool joins = previous_best != kNoCluster && !kept[best].standalone &&
                           !kept[previous_best].standalone &&
                           cosine_similarity(kept[previous_best].embedding, kept[best].embedding) >=
                               params.similarity_threshold;
        if (!joins) groups.emplace_back();
        groups.back().insert(groups.back().end(), cluster.begin(), cluster.end());
        previous_best = best;
    }

    std::vector<HighlightGroup> result;
    result.reserve(groups.size());
    for (auto& group : groups) {
        // Chained clusters can overlap in time, so appending them does not keep the members in
        // order.
        std::sort(group.begin(), group.end(), earlier);
        HighlightGroup out;
        out.member_asset_ids.reserve(group.size());
        for (std::size_t i : group) out.member_asset_ids.push_back(kept[i].asset_id);
        // The primary is chosen again over the whole group, since each chained cluster brought its
        // own best photo.
        out.primary_asset_id = kept[best_of(group)].asset_id;
        result.push_back(std::move(out));
    }
    return result;
}

}  // namespace tavo::ml::scene
