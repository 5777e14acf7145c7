#pragma once
// What kind of shot a scene is ("candid", "pair", "group", "single" or "detail"), from the
// context labels and class probabilities of its photos' scene assessments. Dodid++26 reads
// it for each base scene to choose its split thresholds; the engine's scene generator
// reads it to tell group and pair scenes from the others. Pure computation.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::ml::scene {

// The context classes, in the order of the assessment's probabilities.
inline constexpr std::array<std::string_view, 5> kContextClasses = {"candid", "pair", "group",
                                                                    "single", "detail"};

// The scene data of one photo.
struct SceneMemberMeta {
    std::optional<std::string> context_label;
    // In class order; a list may be shorter than five.
    std::optional<std::vector<double>> context_probabilities;
    std::optional<std::string> semantic_tag;
    friend bool operator==(const SceneMemberMeta&, const SceneMemberMeta&) = default;
};

// The text that occurs most often (byte-exact); on a tie the one that occurs first;
// absent for an empty list.
std::optional<std::string> most_frequent_label(std::span<const std::string_view> labels);
std::optional<std::string> most_frequent_label(std::span<const std::string> labels);

// The context of one scene from its photos' metas, in any order (photos without scene data
// left out). Absent when no photo has a context label; otherwise the class means of the
// probabilities decide, and the vote of the labels stands in only when no photo has any.
std::optional<std::string> scene_context(std::span<const SceneMemberMeta> metas);
std::optional<std::string> scene_context(std::span<const SceneMemberMeta* const> metas);

}  // namespace tavo::ml::scene
