// The agglomerative clustering: its edge cases, the merge order and its ties, the cosine
// distance, the band mask, and a seeded comparison with a literal step-by-step form that
// rescans every pair at every merge.

#include "ml/scene/clustering.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tavo::ml::scene {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

using ClusterLabels = std::vector<std::size_t>;
using Embeddings = std::vector<std::vector<float>>;

// A unit vector in the plane at `degrees`: neighbours at angle a apart have similarity
// cos(a).
std::vector<float> direction_at(float degrees) {
    const double r = degrees * M_PI / 180.0;
    return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

ClusterLabels cluster(const Embeddings& e, std::size_t window, float max_distance) {
    auto labels =
        agglomerative_cluster(e, band_connectivity(e.size(), window), window, max_distance);
    EXPECT_TRUE(labels.ok()) << labels.error().message();
    return labels.ok() ? labels.value() : ClusterLabels{};
}

TEST(AgglomerativeCluster, EdgeCasesAndMergeOrder) {
    struct Case {
        std::string name;
        Embeddings embeddings;
        std::size_t window;
        float max_distance;
        ClusterLabels expected;
    };
    const Case cases[] = {
        {"no points", {}, 2, 0.19f, {}},
        {"one point", {direction_at(0)}, 2, 0.19f, {0}},
        {"every distance above the threshold",
         {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
         3,
         0.19f,
         {0, 1, 2}},
        {"window 0 keeps identical points apart",
         {direction_at(0), direction_at(0), direction_at(0)},
         0,
         1.0f,
         {0, 1, 2}},
        {"window 1 compares nothing", {direction_at(0), direction_at(0)}, 1, 1.0f, {0, 1}},
        // With window 2 only neighbours are compared: runs cut at the one wide step.
        {"window 2 gives runs",
         {direction_at(0), direction_at(10), direction_at(20), direction_at(90), direction_at(95)},
         2,
         0.19f,
         {0, 0, 0, 1, 1}},
        {"window 2 never skips a far point",
         {direction_at(0), direction_at(90), direction_at(0)},
         2,
         0.19f,
         {0, 1, 2}},
        // A wider window lets a cluster reach over a far point.
        {"window 5 reaches over a point",
         {direction_at(0), direction_at(1), direction_at(90), direction_at(2)},
         5,
         0.19f,
         {0, 0, 1, 0}},
        // d(0,1) = d(1,2) = 1 and d(0,2) = 2: the pair with the smaller first key merges
        // first, and the other pair's average (1.5) is then too far.
        {"a tie goes to the smaller first key", {{1, 0}, {0, 1}, {-1, 0}}, 3, 1.0f, {0, 0, 1}},
        // d(0,1) = d(0,2) = 1 and d(1,2) = 2: the smaller second key.
        {"a tie goes to the smaller second key", {{1, 0}, {0, 1}, {0, -1}}, 3, 1.0f, {0, 0, 1}},
        // Average linkage: once 1 and 2 (at 0.2) have merged, point 0 is at 0.4 from 1 and
        // at 1.0 from 2, on average 0.7.
        {"average linkage merges", {{1, 0}, {0.6f, 0.8f}, {0, 1}}, 3, 0.75f, {0, 0, 0}},
        {"average linkage stops", {{1, 0}, {0.6f, 0.8f}, {0, 1}}, 3, 0.65f, {0, 1, 1}},
        {"a zero vector is at distance 1", {{0, 0}, {1, 0}}, 2, 0.99f, {0, 1}},
        {"a zero vector merges at 1", {{0, 0}, {1, 0}}, 2, 1.0f, {0, 0}},
        {"a NaN component never merges", {{1, 0}, {1, kNaN}}, 2, 1e30f, {0, 1}},
        {"an infinite component never merges", {{1, 0}, {kInf, 0}}, 2, 1e30f, {0, 1}},
        {"an infinite threshold merges everything", {{1, 0}, {1, kNaN}}, 2, kInf, {0, 0}},
        {"empty vectors are at distance 1", {{}, {}}, 2, 1.0f, {0, 0}},
        {"identical points merge first",
         {direction_at(0), direction_at(30), direction_at(30), direction_at(60)},
         2,
         0.1f,
         {0, 1, 1, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cluster(c.embeddings, c.window, c.max_distance), c.expected) << c.name;
    }
}

TEST(AgglomerativeCluster, LinkageEqualToTheThresholdMerges) {
    const Embeddings e = {direction_at(0), direction_at(37)};
    const float d = cosine_distance(e[0], e[1]);
    EXPECT_EQ(cluster(e, 2, d), (ClusterLabels{0, 0}));
    EXPECT_EQ(cluster(e, 2, std::nextafter(d, 0.0f)), (ClusterLabels{0, 1}));
}

TEST(AgglomerativeCluster, MaskSmallerThanThePointsIsAnError) {
    const Embeddings e = {direction_at(0), direction_at(1), direction_at(2)};
    for (const auto& mask : {ConnectivityMask(2, 3), ConnectivityMask(3, 2), ConnectivityMask()}) {
        const auto labels = agglomerative_cluster(e, mask, 2, 1.0f);
        ASSERT_FALSE(labels.ok());
        EXPECT_NE(labels.error().message().find("smaller than the 3 points"), std::string::npos);
    }
    // A larger mask is read in its top-left corner; one point needs no mask at all.
    ConnectivityMask wide(4, 5);
    wide.set(0, 1, true);
    wide.set(1, 2, true);
    EXPECT_EQ(agglomerative_cluster(e, wide, 2, 0.1f).value(), (ClusterLabels{0, 0, 0}));
    const Embeddings one = {direction_at(0)};
    EXPECT_EQ(agglomerative_cluster(one, ConnectivityMask(), 2, 0.1f).value(), (ClusterLabels{0}));
}

TEST(AgglomerativeCluster, OnlyTheUpperTriangleOfTheMaskIsRead) {
    const Embeddings e = {direction_at(0), direction_at(1)};
    ConnectivityMask lower(2, 2);
    lower.set(1, 0, true);
    EXPECT_EQ(agglomerative_cluster(e, lower, 2, 0.5f).value(), (ClusterLabels{0, 1}));
    ConnectivityMask upper(2, 2);
    upper.set(0, 1, true);
    EXPECT_EQ(agglomerative_cluster(e, upper, 2, 0.5f).value(), (ClusterLabels{0, 0}));
}

TEST(CosineDistance, PrefixDotWholeNormsAndClamping) {
    struct Case {
        std::string name;
        std::vector<float> a, b;
        float expected;
    };
    const Case cases[] = {
        {"identical", {0.6f, 0.8f}, {0.6f, 0.8f}, 0.0f},
        {"opposite", {1, 0}, {-1, 0}, 2.0f},
        {"orthogonal", {1, 0}, {0, 1}, 1.0f},
        {"a zero vector", {0, 0}, {1, 2}, 1.0f},
        {"an empty vector", {}, {1, 2}, 1.0f},
        // dot over the common prefix (1), norms over the whole vectors (1 and sqrt(26)).
        {"different lengths", {1, 0}, {1, 0, 5}, 1.0f - 1.0f / std::sqrt(26.0f)},
        {"NaN", {1, kNaN}, {1, 0}, kInf},
        {"infinite", {kInf, 1}, {1, 0}, kInf},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(cosine_distance(c.a, c.b), c.expected) << c.name;
    }
    // Rounding may put a similarity just above 1; the distance is then 0, never negative.
    const std::vector<float> v = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    EXPECT_GE(cosine_distance(v, v), 0.0f);
    EXPECT_EQ(cosine_similarity({}, {}), 0.0f);
}

TEST(BandConnectivity, EntriesWithinTheWindow) {
    for (std::size_t window : {0, 1, 2, 3, 10}) {
        const auto mask = band_connectivity(5, window);
        ASSERT_EQ(mask.rows(), 5u);
        ASSERT_EQ(mask.cols(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            for (std::size_t j = 0; j < 5; ++j) {
                const std::size_t gap = i > j ? i - j : j - i;
                EXPECT_EQ(mask.at(i, j), gap < window) << window << ": " << i << "," << j;
            }
        }
    }
    EXPECT_EQ(band_connectivity(0, 2).rows(), 0u);
    // A window beyond every index connects everything without wrapping around.
    const auto all = band_connectivity(3, std::numeric_limits<std::size_t>::max());
    EXPECT_TRUE(all.at(0, 2));
    EXPECT_TRUE(all.at(2, 0));
}

TEST(ConnectivityMask, NextSetAcrossWords) {
    ConnectivityMask mask(3, 130);
    mask.set(1, 3, true);
    mask.set(1, 127, true);
    mask.set(2, 0, true);
    EXPECT_EQ(mask.next_set(1, 0), 3u);
    EXPECT_EQ(mask.next_set(1, 4), 127u);
    EXPECT_EQ(mask.next_set(1, 128), 130u);  // row 2's entry is not row 1's
    EXPECT_EQ(mask.next_set(0, 0), 130u);
    mask.set(1, 3, false);
    EXPECT_EQ(mask.next_set(1, 0), 127u);
    mask.set(3, 0, true);  // outside: ignored
    mask.set(0, 130, true);
    EXPECT_FALSE(mask.at(3, 0));
    EXPECT_FALSE(mask.at(0, 130));
    EXPECT_FALSE(mask.at(1, 0));
    EXPECT_EQ(mask.next_set(3, 0), 130u);
}

// The clustering exactly as its rules read: every merge step lists the live keys, scans
// each key's followers inside the window and recomputes every linkage.
ClusterLabels literal_cluster(const Embeddings& e, const ConnectivityMask& mask, std::size_t window,
                              float max_distance) {
    const std::size_t n = e.size();
    if (n == 0) return {};
    if (n == 1) return {0};
    std::vector<std::vector<float>> d(n, std::vector<float>(n, 0.0f));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (mask.at(i, j)) d[i][j] = d[j][i] = cosine_distance(e[i], e[j]);
        }
    }
    std::map<std::size_t, std::vector<std::size_t>> members;
    std::map<std::size_t, std::size_t> span_end;
    ClusterLabels label(n);
    for (std::size_t i = 0; i < n; ++i) {
        members[i] = {i};
        span_end[i] = i;
        label[i] = i;
    }
    for (;;) {
        bool found = false;
        float best = 0;
        std::size_t best_a = 0, best_b = 0;
        for (auto ia = members.begin(); ia != members.end(); ++ia) {
            for (auto ib = std::next(ia); ib != members.end(); ++ib) {
                if (ib->first >= span_end[ia->first] + window) break;
                float sum = 0;
                std::size_t count = 0;
                for (std::size_t x : ia->second) {
                    for (std::size_t y : ib->second) {
                        if (mask.at(std::min(x, y), std::max(x, y))) {
                            sum += d[x][y];
                            ++count;
                        }
                    }
                }
                if (count == 0) continue;
                const float linkage = sum / static_cast<float>(count);
                if (std::isnan(linkage) || !(linkage <= max_distance)) continue;
                if (!found || linkage < best) {
                    found = true;
                    best = linkage;
                    best_a = ia->first;
                    best_b = ib->first;
                }
            }
        }
        if (!found) break;
        for (std::size_t y : members[best_b]) {
            label[y] = best_a;
            members[best_a].push_back(y);
        }
        span_end[best_a] = std::max(span_end[best_a], span_end[best_b]);
        members.erase(best_b);
        span_end.erase(best_b);
    }
    std::map<std::size_t, std::size_t> number;
    for (const auto& [key, m] : members) number.emplace(key, number.size());
    for (auto& l : label) l = number[l];
    return label;
}

TEST(AgglomerativeCluster, MatchesTheLiteralFormOnSeededInputs) {
    std::mt19937 rng(93);
    // Few distinct component values, so that equal linkages (ties) are common.
    const float values[] = {-1.0f, 0.0f, 0.5f, 1.0f, 2.0f};
    const float thresholds[] = {0.0f, 0.05f, 0.2f, 0.5f, 1.0f, 1.5f, kInf};
    for (int round = 0; round < 3000; ++round) {
        const std::size_t n = rng() % 14;
        const std::size_t dims = 1 + rng() % 3;
        Embeddings e(n);
        for (auto& v : e) {
            const std::size_t len = (rng() % 8 == 0) ? rng() % (dims + 2) : dims;
            for (std::size_t k = 0; k < len; ++k) v.push_back(values[rng() % 5]);
            if (!v.empty() && rng() % 40 == 0) v[0] = kNaN;
        }
        const std::size_t window = rng() % 7;
        ConnectivityMask mask(n, n);
        const bool banded = rng() % 2 == 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t gap = i > j ? i - j : j - i;
                mask.set(i, j, banded ? gap < window : rng() % 3 != 0);
            }
        }
        const float max_distance = thresholds[rng() % 7];
        const auto labels = agglomerative_cluster(e, mask, window, max_distance);
        ASSERT_TRUE(labels.ok());
        ASSERT_EQ(labels.value(), literal_cluster(e, mask, window, max_distance))
            << "round " << round << ", n " << n << ", window " << window << ", max "
            << max_distance;
    }
}

}  // namespace
}  // namespace tavo::ml::scene
