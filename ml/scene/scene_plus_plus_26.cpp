/*
 * Carries out the scene partition by giving every photo a text label and rewriting it pass by pass
 * until equal labels mean one scene. partition_scenes_26 turns the input into a Run, whose members
 * keep their positions throughout, and calls the passes in a fixed order. The group key feeds the
 * partition label, which feeds the first cluster label, so each stage only subdivides the one
 * before. The grouping, sorting and similarity helpers here are shared with the refinement passes.
 * Those passes need the labels set by sequential_clustering, and output_scenes reads whatever
 * labels remain at the end.
 */
#include "ml/scene/scene_plus_plus_26.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"
#include "ml/scene/camera_key.hpp"
#include "ml/scene/saturating.hpp"
#include "ml/scene/scene_plus_plus_26_passes.hpp"

namespace tavo::ml::scene {

// The first number is the lowest similarity that keeps a pair together. A pair at 0.88 is
// separated under the "group" row (0.91) but stays whole under "single" (0.83).
std::vector<SceneContextOverride> builtin_pair_overrides() {
    return {
        {"group", 0.91, 0.0, false},
        {"single", 0.83, 0.0, false},
        {"grooming", 0.75, 0.0, true},
        {"party", 0.73, 0.0, true},
    };
}

// The second number limits how far a photo's similarities to its two neighbours may differ. With
// 0.95 on one side and 0.87 on the other, the difference of 0.08 cuts under "group" (0.06) but not
// under "party" (0.1).
std::vector<SceneContextOverride> builtin_multi_overrides() {
    return {
        {"group", 0.86, 0.06, false}, {"single", 0.79, 0.04, false}, {"pair", 0.81, 0.07, false},
        {"party", 0.73, 0.1, true},   {"grooming", 0.75, 0.1, true},
    };
}

// Text decides only between photos with equal times or with no time at all. The comparison is by
// bytes, not by number, so "IMG_10" comes before "IMG_9". The overload for MemberState applies the
// same rule, and the two must stay in step because callers sort their input with this one.
bool member_order_is_less(const SceneMember& a, const SceneMember& b) {
    if (a.capture_time_us.has_value() != b.capture_time_us.has_value()) {
        return a.capture_time_us.has_value();
    }
    if (a.capture_time_us && *a.capture_time_us != *b.capture_time_us) {
        return *a.capture_time_us < *b.capture_time_us;
    }
    const std::string_view ta = a.order_text ? std::string_view(*a.order_text) : a.asset_id;
    const std::string_view tb = b.order_text ? std::string_view(*b.order_text) : b.asset_id;
    return ta < tb;
}

namespace scene_plus_plus_26 {
namespace {

std::string_view order_text_of(const MemberState& m) {
    return m.order_text ? std::string_view(*m.order_text) : std::string_view(m.asset_id);
}

}  // namespace

std::string Run::numbered_label(std::string_view prefix) {
    std::string label(prefix);
    label += std::to_string(label_counter);
    ++label_counter;
    return label;
}

MemberState member_state(SceneMember member) {
    MemberState state;
    // The camera fields, orientation and dimensions live on only in this key. The partition,
    // current and base labels stay empty until their passes fill them.
    state.group_key = group_key(member);
    state.capture_time_us = member.capture_time_us;
    state.asset_id = std::move(member.asset_id);
    state.embedding = std::move(member.embedding);
    state.order_text = std::move(member.order_text);
    state.scene_meta = std::move(member.scene_meta);
    return state;
}

std::string orientation_key(const std::optional<std::string>& orientation,
                            const std::optional<MemberDimensions>& dimensions) {
    // A stored orientation decides even when it is not recognised: " Portrait " gives "portrait",
    // while "rotated" gives "unknown_orientation" without a look at the dimensions.
    if (orientation) {
        // The three classes are ASCII, and no other character lowercases into an ASCII
        // letter they use, so lowering ASCII letters decides the match.
        std::string text(base::trim_unicode_white_space(*orientation));
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (text == "square" || text == "portrait" || text == "landscape") return text;
        return "unknown_orientation";
    }
    // A height of 0 counts as no dimensions.
    if (dimensions && dimensions->height != 0) {
        if (dimensions->width < dimensions->height) return "portrait";
        if (dimensions->width == dimensions->height) return "square";
        return "landscape";
    }
    return "unknown_orientation";
}

std::string group_key(const SceneMember& member) {
    // A photo with no camera key and dimensions of 600 by 400 gets "unknown_serial_landscape", so
    // all such photos are partitioned together.
    std::string key =
        camera_key(member.camera_serial, member.camera_model).value_or("unknown_serial");
    key += '_';
    key += orientation_key(member.orientation, member.dimensions);
    return key;
}

bool member_order_is_less(const MemberState& a, const MemberState& b) {
    if (a.capture_time_us.has_value() != b.capture_time_us.has_value()) {
        return a.capture_time_us.has_value();
    }
    if (a.capture_time_us && *a.capture_time_us != *b.capture_time_us) {
        return *a.capture_time_us < *b.capture_time_us;
    }
    // std::char_traits<char> compares bytes as unsigned, a proper prefix first.
    return order_text_of(a) < order_text_of(b);
}

void sort_members(const Run& run, std::vector<std::size_t>& indices) {
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
        return member_order_is_less(run.members[a], run.members[b]);
    });
}

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
    // Only the shared prefix counts: {3, 4} against {3, 4, 9} gives 25 / (5 * 5) = 1. An empty
    // embedding leaves both sums at 0 and so yields 0.
    const std::size_t n = std::min(a.size(), b.size());
    double dot = 0;
    double na = 0;
    double nb = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double x = a[k];
        const double y = b[k];
        dot += x * y;
        na += x * x;
        nb += y * y;
    }
    const double norms = std::sqrt(na) * std::sqrt(nb);
    if (norms == 0.0) return 0.0;
    return dot / norms;
}

double similarity(const Run& run, std::size_t a, std::size_t b) {
    return cosine_similarity(run.members[a].embedding, run.members[b].embedding);
}

std::vector<LabelGroup> group_by_label(const Run& run, std::span<const std::size_t> indices,
                                       std::string MemberState::* field) {
    std::vector<LabelGroup> groups;
    // Views into the members' own labels, which the grouping does not change.
    std::unordered_map<std::string_view, std::size_t> slot;
    for (std::size_t i : indices) {
        const std::string& label = run.members[i].*field;
        const auto [it, inserted] = slot.try_emplace(label, groups.size());
        // The group holds its own copy of the label, so it still names the original group after a
        // pass has relabelled the members.
        if (inserted) groups.push_back({label, {}});
        groups[it->second].members.push_back(i);
    }
    return groups;
}

std::vector<LabelGroup> group_all_by_label(const Run& run, std::string MemberState::* field) {
    std::vector<std::size_t> all(run.members.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return group_by_label(run, all, field);
}

std::vector<LabelGroup> regroup(const Run& run, std::span<const std::size_t> members) {
    return group_by_label(run, members, &MemberState::label);
}

void time_partition(Run& run, double partition_time_gap_seconds) {
    // The number restarts at 0 for each key, and the key in the partition label keeps equal
    // numbers apart.
    for (auto& group : group_all_by_label(run, &MemberState::group_key)) {
        sort_members(run, group.members);
        std::uint64_t partition = 0;
        const MemberState* previous = nullptr;
        for (std::size_t i : group.members) {
            MemberState& m = run.members[i];
            // Photos without a time sort last and never open a partition, so they join the last
            // one of their key.
            if (previous != nullptr && previous->capture_time_us && m.capture_time_us) {
                const auto gap = static_cast<double>(
                    saturating_sub(*m.capture_time_us, *previous->capture_time_us));
                // Times are in microseconds and the setting is in seconds. Photos at 0, 10 and 100
                // s with a gap of 60 land in partitions 0, 0 and 1.
                if (gap / 1'000'000.0 > partition_time_gap_seconds) ++partition;
            }
            m.partition_label = m.group_key + "_partition_" + std::to_string(partition);
            previous = &m;
        }
    }
}

void sequential_clustering(Run& run, double initial_sequential_threshold) {
    for (auto& group : group_all_by_label(run, &MemberState::partition_label)) {
        sort_members(run, group.members);
        std::uint64_t cluster = 0;
        for (std::size_t k = 0; k < group.members.size(); ++k) {
            // Only direct neighbours are compared. With a threshold of 0.7, similarities of 0.9,
            // 0.6 and 0.8 give clusters 0, 0, 1, 1. A similarity equal to the threshold does not
            // cut.
            if (k > 0 && similarity(run, group.members[k - 1], group.members[k]) <
                             initial_sequential_threshold) {
                ++cluster;
            }
            MemberState& m = run.members[group.members[k]];
            m.label = m.partition_label + "_cluster_" + std::to_string(cluster);
        }
    }
}

std::vector<Scene26> output_scenes(const Run& run) {
    auto groups = group_all_by_label(run, &MemberState::label);
    for (auto& group : groups) sort_members(run, group.members);
    // A sorted group's first photo is its minimum in member order.
    std::stable_sort(groups.begin(), groups.end(), [&](const LabelGroup& a, const LabelGroup& b) {
        // A group exists only once a member has been found for it, so front() is valid.
        return member_order_is_less(run.members[a.members.front()], run.members[b.members.front()]);
    });
    std::vector<Scene26> scenes;
    scenes.reserve(groups.size());
    for (const auto& group : groups) {
        Scene26 scene;
        scene.index = scenes.size();
        scene.asset_ids.reserve(group.members.size());
        for (std::size_t i : group.members) scene.asset_ids.push_back(run.members[i].asset_id);
        scenes.push_back(std::move(scene));
    }
    return scenes;
}

}  // namespace scene_plus_plus_26

std::vector<Scene26> partition_scenes_26(std::vector<SceneMember> members,
                                         const ScenePlusPlus26Config& config) {
    namespace s26 = scene_plus_plus_26;
    if (members.empty()) return {};
    const auto& settings = config.settings;
    s26::Run run;
    run.members.reserve(members.size());
    for (auto& member : members) run.members.push_back(s26::member_state(std::move(member)));
    members.clear();

    s26::time_partition(run, settings.partition_time_gap_seconds);
    s26::sequential_clustering(run, settings.initial_sequential_threshold);
    // This pass also fixes each photo's base label, the key of the returned table. Later passes
    // rewrite the current label but leave the base label alone, so the table remains usable for
    // them.
    const s26::ContextTable table =
        s26::divergence_of_large_clusters(run, settings.initial_divergence_threshold);
    // Runs before the context split, so a pair that the context split cuts out of a larger cluster
    // is not checked as a pair.
    s26::pair_check(run, table, config);
    s26::context_split(run, table, config);
    if (settings.enable_drift_detection) s26::drift_detection(run, settings);
    // Must come last, because it counts how many photos hold each label at the end and merges only
    // those still alone.
    if (settings.merge_noise) s26::noise_merge(run, settings.noise_merge_max_divergence);
    return s26::output_scenes(run);
}

}  // namespace tavo::ml::scene
