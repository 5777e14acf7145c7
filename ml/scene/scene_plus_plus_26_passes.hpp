#pragma once
// The working state and the passes of the Dodid++26 partition, for the partition itself
// and for tests that drive one pass on hand-built photos. Photos are referred to by their
// index in the run's member list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ml/scene/scene_plus_plus_26.hpp"

namespace tavo::ml::scene::scene_plus_plus_26 {

struct MemberState {
    std::optional<std::int64_t> capture_time_us;
    std::string asset_id;
    std::vector<float> embedding;
    std::optional<std::string> order_text;
    std::optional<SceneMemberMeta> scene_meta;
    std::string group_key;        // camera key and orientation key
    std::string partition_label;  // set by the time partition
    std::string label;            // the current label; the final one decides the scene
    std::string base_label;       // the label right after the first divergence split
    // Set on a photo that a divergence split left alone, with the neighbour it was split
    // from and the divergence of the cut.
    std::optional<double> divergence;
    std::optional<std::string> merge_target;
    bool noise_candidate = false;
};

// The state of one call: the photos and the one label counter that every numbered label
// of the call takes its number from, so that no two numbered labels are equal.
struct Run {
    std::vector<MemberState> members;
    std::uint64_t label_counter = 0;

    // `prefix` followed by the counter in decimal; the counter then moves on.
    std::string numbered_label(std::string_view prefix);
};

// What a base scene's photos say about it.
struct ContextEntry {
    std::optional<std::string> context;
    std::optional<std::string> semantic_tag;
};
using ContextTable = std::unordered_map<std::string, ContextEntry>;

struct LabelGroup {
    std::string label;
    std::vector<std::size_t> members;
};

MemberState member_state(SceneMember member);

// "portrait", "landscape", "square" or "unknown_orientation".
std::string orientation_key(const std::optional<std::string>& orientation,
                            const std::optional<MemberDimensions>& dimensions);
// "{camera key}_{orientation key}", the camera key "unknown_serial" when there is none.
std::string group_key(const SceneMember& member);

// Timed photos first, by capture time; then the order text (the asset id where absent),
// byte by byte.
bool member_order_is_less(const MemberState& a, const MemberState& b);
// Stable, in member order.
void sort_members(const Run& run, std::vector<std::size_t>& indices);

// Over the common prefix, in double precision: the dot product over the product of the
// two prefix norms, 0 when that product is 0. Not the clustering's single-precision form,
// which takes each norm over the whole vector.
double cosine_similarity(std::span<const float> a, std::span<const float> b);
double similarity(const Run& run, std::size_t a, std::size_t b);

// Groups by exact equality of the chosen label, in the order in which each label first
// occurs in `indices`; members keep that walking order.
std::vector<LabelGroup> group_by_label(const Run& run, std::span<const std::size_t> indices,
                                       std::string MemberState::* field);
std::vector<LabelGroup> group_all_by_label(const Run& run, std::string MemberState::* field);
std::vector<LabelGroup> regroup(const Run& run, std::span<const std::size_t> members);

// The first row whose label equals the entry's semantic tag (`match_semantic_tag`) or
// context, both trimmed of white space, compared case-sensitively.
const SceneContextOverride* find_override(std::span<const SceneContextOverride> table,
                                          const ContextEntry& entry);

// Cuts `members` (in member order) where a photo is much closer to one neighbour than to
// the other; every cut relabels the whole tail with the first photo's label, `suffix` and
// the counter. With `mark_noise`, a photo that a cut leaves alone becomes a noise
// candidate.
void split_divergent(Run& run, std::span<const std::size_t> members, std::string_view suffix,
                     bool mark_noise, double threshold);
// Cuts every group of `members` before the first photo less similar than `threshold` to
// the one before it, and again in the part cut off, until no such pair is left.
void split_sequential(Run& run, std::span<const std::size_t> members, std::string_view suffix,
                      double threshold);
// The same cuts by the general rule: regroup and walk from the start after every cut.
// `split_sequential` takes a single pass where that gives the same labels.
void split_sequential_by_regrouping(Run& run, std::span<const std::size_t> members,
                                    std::string_view suffix, double threshold);

// The passes, in the order the partition runs them.
void time_partition(Run& run, double partition_time_gap_seconds);
void sequential_clustering(Run& run, double initial_sequential_threshold);
// Splits large clusters, sets every base label and returns the base-scene context table.
ContextTable divergence_of_large_clusters(Run& run, double initial_divergence_threshold);
void pair_check(Run& run, const ContextTable& table, const ScenePlusPlus26Config& config);
void context_split(Run& run, const ContextTable& table, const ScenePlusPlus26Config& config);
void drift_detection(Run& run, const feature_flags::ScenePlusPlus26Settings& settings);
void noise_merge(Run& run, double noise_merge_max_divergence);
std::vector<Scene26> output_scenes(const Run& run);

}  // namespace tavo::ml::scene::scene_plus_plus_26
