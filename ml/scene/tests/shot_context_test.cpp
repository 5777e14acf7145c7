// The shot context of a scene: the vote of the context labels, and the class means of the
// probabilities that decide once any photo has a label.

#include "ml/scene/shot_context.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavo::ml::scene {
namespace {

using ShotLabels = std::vector<std::string>;
using Probs = std::vector<double>;

// Builds one photo's entry from a label and an optional probability list. The third field is left
// empty, so no expectation here rests on it.
SceneMemberMeta meta(std::optional<std::string> label, std::optional<Probs> probs = std::nullopt) {
    return SceneMemberMeta{std::move(label), std::move(probs), std::nullopt};
}

TEST(MostFrequentLabel, CountsAndFirstOccurrenceBreaksTies) {
    struct Case {
        ShotLabels labels;
        std::optional<std::string> expected;
    };
    // An empty string counts as a label like any other: two of them against one x give the empty
    // string, not nullopt. Of these cases, only the empty list gives nullopt.
    const Case cases[] = {
        {{}, std::nullopt},          {{"party"}, "party"},
        {{"a", "b", "b"}, "b"},      {{"a", "b", "b", "a"}, "a"},  // two each: the first seen
        {{"b", "a", "a", "b"}, "b"}, {{"Party", "party", "party"}, "party"},  // byte-exact
        {{"", "", "x"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(most_frequent_label(std::span<const std::string>(c.labels)), c.expected);
    }
}

// With no label at all the result is empty, even when probabilities are present. With labels but
// no usable probabilities the vote decides. Once both exist the label text stops mattering, which
// is why many cases just use x.
TEST(SceneContext, VoteAndClassMeans) {
    const auto none = std::nullopt;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<SceneMemberMeta> metas;
        std::optional<std::string> expected;
    };
    // Probabilities stand in the order candid, pair, group, single, detail. The cases pin both
    // sides of the limits: single holds at 0.75 and turns to candid at 0.7; group at 0.55 holds
    // with pair at 0.35 but not at exactly 0.3; group at 0.61 holds by itself, while at 0.6 it
    // yields to a candid second. In the first means case group is (1 + 0.3) / 2 = 0.65, above that
    // limit.
    const Case cases[] = {
        {"no metas", {}, none},
        {"probabilities without any label", {meta(none, Probs{0, 0, 1, 0, 0})}, none},
        {"labels only: the vote", {meta("pair"), meta("group"), meta("group")}, "group"},
        {"labels only, a tie: the first",
         {meta("pair"), meta("group"), meta("group"), meta("pair")},
         "pair"},
        {"single 80, candid 20", {meta("x", Probs{0.2, 0, 0, 0.8, 0})}, "single"},
        {"single 75 exactly", {meta("x", Probs{0.25, 0, 0, 0.75, 0})}, "single"},
        {"single 70", {meta("x", Probs{0.3, 0, 0, 0.7, 0})}, "candid"},
        {"group 55, pair 35", {meta("x", Probs{0.1, 0.35, 0.55, 0, 0})}, "group"},
        {"group 55, pair exactly 30", {meta("x", Probs{0.15, 0.3, 0.55, 0, 0})}, "candid"},
        {"group 50, detail 10 second", {meta("x", Probs{0.05, 0.05, 0.5, 0, 0.1})}, "detail"},
        {"group 61 whatever is second", {meta("x", Probs{0, 0.39, 0.61, 0, 0})}, "group"},
        {"group 60, candid second", {meta("x", Probs{0.4, 0, 0.6, 0, 0})}, "candid"},
        {"empty probabilities: the vote", {meta("x", Probs{})}, "x"},
        {"pair on top", {meta("group", Probs{0.1, 0.5, 0.4, 0, 0})}, "pair"},
        {"detail on top", {meta("group", Probs{0.1, 0.1, 0.1, 0.1, 0.6})}, "detail"},
        {"candid on top", {meta("group", Probs{0.6, 0.1, 0.1, 0.1, 0.1})}, "candid"},
        {"equal candid and group: candid first", {meta("x", Probs{0.5, 0, 0.5, 0, 0})}, "candid"},
        // Three values count toward candid, pair and group only; the means are per class.
        {"short lists",
         {meta("x", Probs{0.1, 0.2, 0.7}), meta(none, Probs{0.1, 0.2, 0.7, 0.0, 0.0})},
         "group"},
        {"means over photos", {meta("x", Probs{0, 0, 1}), meta("y", Probs{0, 0, 0.3})}, "group"},
        // Group 60 on top, candid 40 second.
        {"means over photos under 61",
         {meta("x", Probs{0.2, 0, 0.8}), meta("y", Probs{0.6, 0, 0.4})},
         "candid"},
        {"a NaN class sorts last", {meta("x", Probs{nan, 0.2, 0.1})}, "pair"},
    };
    // The name is printed on failure because all table rows share this one assertion.
    for (const auto& c : cases) EXPECT_EQ(scene_context(c.metas), c.expected) << c.name;
}

}  // namespace
}  // namespace tavo::ml::scene
