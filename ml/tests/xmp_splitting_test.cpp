// Tone-curve samples and the grouping of develop settings by similar tone curves.

#include "ml/xmp_splitting/xmp_splitting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/log.hpp"
#include "ml/xmp_splitting/tone_curves.hpp"

namespace tavo::ml {
namespace {

using xmp::ClusteringRecord;
using xmp::ToneCurvePoint;

// ---- samples -----------------------------------------------------------------------

double lagrange(const ToneCurve& p, double x) {
    double sum = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        double term = p[i].y;
        for (std::size_t j = 0; j < p.size(); ++j) {
            if (j != i) term *= (x - p[j].x) / (static_cast<double>(p[i].x) - p[j].x);
        }
        sum += term;
    }
    return sum;
}

TEST(ToneCurveSamples, StraightLinesWhateverTheDegree) {
    const ToneCurve lines[] = {
        {{0, 0}, {255, 255}},
        {{64, 64}, {192, 192}},
        {{0, 0}, {50, 50}, {100, 100}, {150, 150}, {255, 255}},
        {{10, 10}, {20, 20}, {60, 60}, {90, 90}, {130, 130}, {200, 200}, {250, 250}},
    };
    for (const ToneCurve& line : lines) {
        const ToneCurveSamples s = sample_tone_curve(line);
        for (int t = 0; t < 256; ++t) EXPECT_NEAR(s[t], t, 1e-9) << line.size() << " at " << t;
    }
    const ToneCurveSamples rising = sample_tone_curve({{0, 10}, {255, 245}});
    for (int t = 0; t < 256; ++t) EXPECT_NEAR(rising[t], 10.0 + t * 235.0 / 255.0, 1e-9);
}

TEST(ToneCurveSamples, FivePointsGiveTheQuarticThroughThem) {
    const ToneCurve p = {{0, 0}, {60, 90}, {128, 140}, {190, 200}, {255, 250}};
    const ToneCurveSamples s = sample_tone_curve(p);
    for (int t = 0; t < 256; ++t) EXPECT_NEAR(s[t], lagrange(p, t), 1e-7) << t;
    // Extended beyond the last point rather than clamped.
    const ToneCurveSamples inner = sample_tone_curve({{20, 20}, {100, 130}, {200, 210}});
    for (int t : {0, 10, 220, 255}) {
        EXPECT_NEAR(inner[t], lagrange({{20, 20}, {100, 130}, {200, 210}}, t), 1e-7) << t;
    }
}

TEST(ToneCurveSamples, SixPointsGiveAQuarticSplineThroughThem) {
    const ToneCurve p = {{0, 0}, {40, 70}, {90, 120}, {140, 150}, {200, 220}, {255, 240}};
    const ToneCurveSamples s = sample_tone_curve(p);
    for (const ToneCurvePoint& q : p) EXPECT_NEAR(s[q.x], q.y, 1e-8) << int{q.x};
    // One interior knot at (x2 + x3) / 2 = 115: one quartic on each side, so the fifth
    // differences vanish away from the knot but not across it.
    const auto fifth = [&](int t) {
        return s[t] - 5 * s[t + 1] + 10 * s[t + 2] - 10 * s[t + 3] + 5 * s[t + 4] - s[t + 5];
    };
    EXPECT_NEAR(fifth(20), 0.0, 1e-7);
    EXPECT_NEAR(fifth(200), 0.0, 1e-7);
    EXPECT_GT(std::abs(fifth(112)), 1e-6);
    // Whereas a polynomial of degree 5 through the same points would be another curve.
    EXPECT_GT(std::abs(s[65] - lagrange(p, 65)), 1e-3);
}

TEST(ToneCurveSamples, CurvesThatCannotBeFitted) {
    const ToneCurveSamples one = sample_tone_curve({{100, 42}});
    for (double v : one) EXPECT_EQ(v, 42.0);
    for (const ToneCurve& bad :
         {ToneCurve{}, ToneCurve{{10, 0}, {10, 50}}, ToneCurve{{0, 0}, {200, 10}, {100, 255}}}) {
        const ToneCurveSamples s = sample_tone_curve(bad);
        for (double v : s) EXPECT_TRUE(std::isnan(v));
    }
}

// ---- grouping ----------------------------------------------------------------------

ClusteringRecord record(std::string id) {
    ClusteringRecord r;
    r.id = std::move(id);
    r.camera_profile = "Adobe Color";
    r.numbers[0] = 0.5f;
    r.numbers[58] = -12.0f;
    return r;
}

// A straight curve from (0, 0) to (255, top): its range is `top`.
ToneCurve ramp(std::uint8_t top) { return {{0, 0}, {255, top}}; }

ClusteringRecord with_curve(std::string id, std::size_t kind, ToneCurve curve) {
    ClusteringRecord r = record(std::move(id));
    r.curves[kind] = std::move(curve);
    return r;
}

std::vector<std::vector<std::size_t>> member_lists(const std::vector<ClusteringRecord>& records) {
    std::vector<std::vector<std::size_t>> out;
    for (const XmpGroup& g : cluster_xmps(records)) {
        EXPECT_EQ(g.representative, g.members.front());
        out.push_back(g.members);
    }
    return out;
}

using Lists = std::vector<std::vector<std::size_t>>;

TEST(ClusterXmps, EmptySingleAndIdsOnly) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    EXPECT_TRUE(cluster_xmps({}).empty());
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "Clustering Xmps"));
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "number of unique combos: 0"));
    EXPECT_EQ(member_lists({record("a")}), (Lists{{0}}));
    EXPECT_EQ(member_lists({record("a"), record("b")}), (Lists{{0, 1}}));
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "number of unique combos: 1"));
}

TEST(ClusterXmps, SettingsKeys) {
    ClusteringRecord nan_a = record("a");
    ClusteringRecord nan_b = record("b");
    nan_a.numbers[5] = std::numeric_limits<float>::quiet_NaN();
    nan_b.numbers[5] = -std::numeric_limits<float>::quiet_NaN();
    nan_a.numbers[6] = 0.0f;
    nan_b.numbers[6] = -0.0f;
    EXPECT_EQ(member_lists({nan_a, nan_b}), (Lists{{0, 1}}));

    ClusteringRecord absent = record("a");
    absent.numbers[7].reset();
    ClusteringRecord zero = record("b");
    zero.numbers[7] = 0.0f;
    EXPECT_EQ(member_lists({absent, zero}), (Lists{{0}, {1}}));

    // No profile and the text "unknown" make the same profile part, yet stay apart.
    ClusteringRecord none = record("a");
    none.camera_profile.reset();
    ClusteringRecord unknown = record("b");
    unknown.camera_profile = "unknown";
    EXPECT_EQ(member_lists({none, unknown}), (Lists{{0}, {1}}));
}

TEST(ClusterXmps, GroupOrder) {
    // Sizes 1, 3 and 3 whose first members are 4, 2 and 0.
    std::vector<ClusteringRecord> r;
    for (int i = 0; i < 7; ++i) r.push_back(record(std::to_string(i)));
    for (int i : {2, 3, 5}) r[i].numbers[1] = 1.0f;
    r[4].numbers[1] = 2.0f;
    EXPECT_EQ(member_lists(r), (Lists{{0, 1, 6}, {2, 3, 5}, {4}}));
}

TEST(ClusterXmps, SimilarToneCurvesShareAGroup) {
    // A curve unlike every other of its kind counts as no curve, so each case keeps a
    // third record with the first one's curve: the second record joins them or stays out.
    const auto second_joins = [](ToneCurve first, ToneCurve second, std::size_t kind = 0) {
        const Lists lists = member_lists(
            {with_curve("a", 0, first), with_curve("b", kind, second), with_curve("c", 0, first)});
        return lists == Lists{{0, 1, 2}};
    };
    // Ranges less than 10 apart are similar, 12 apart are not.
    EXPECT_TRUE(second_joins(ramp(255), ramp(247)));
    EXPECT_TRUE(second_joins(ramp(255), ramp(246)));
    EXPECT_FALSE(second_joins(ramp(255), ramp(245)));  // exactly 10 apart
    EXPECT_FALSE(second_joins(ramp(255), ramp(243)));
    EXPECT_EQ(member_lists({with_curve("a", 0, ramp(255)), with_curve("b", 0, ramp(243)),
                            with_curve("c", 0, ramp(255))}),
              (Lists{{0, 2}, {1}}));
    // A bend of the same range is too far off in shape.
    EXPECT_FALSE(second_joins(ramp(255), {{0, 0}, {64, 160}, {255, 255}}));
    // Curves of different kinds are never compared.
    EXPECT_EQ(member_lists({with_curve("a", 0, ramp(255)), with_curve("b", 4, ramp(255)),
                            with_curve("c", 0, ramp(255)), with_curve("d", 4, ramp(255))}),
              (Lists{{0, 2}, {1, 3}}));
    // Without a partner, unlike curves count as no curve at all.
    EXPECT_EQ(member_lists({with_curve("a", 0, ramp(255)), with_curve("b", 0, ramp(200))}),
              (Lists{{0, 1}}));
    // Two empty curves are alike; an empty curve is like no other.
    EXPECT_EQ(member_lists({with_curve("a", 3, {}), with_curve("b", 3, {})}), (Lists{{0, 1}}));
    EXPECT_EQ(member_lists(
                  {with_curve("a", 3, {}), with_curve("b", 3, {}), with_curve("c", 3, ramp(255))}),
              (Lists{{0, 1}, {2}}));
    // A curve unlike every other counts as no curve; so does a single point.
    EXPECT_EQ(member_lists({with_curve("a", 1, {{0, 0}, {128, 250}, {255, 0}}), record("b"),
                            with_curve("c", 1, ramp(255)), with_curve("d", 1, {{5, 5}}),
                            with_curve("e", 1, ramp(251))}),
              (Lists{{0, 1, 3}, {2, 4}}));
}

TEST(ClusterXmps, GroupsGrowGreedilyAndNeverMerge) {
    // A-B and B-C are similar, A-C is not: B is grouped first and C joins it.
    EXPECT_EQ(member_lists({with_curve("a", 0, ramp(255)), with_curve("b", 0, ramp(249)),
                            with_curve("c", 0, ramp(243))}),
              (Lists{{0, 1, 2}}));
    const auto chained = group_similar_tone_curves(
        std::vector<ClusteringRecord>{with_curve("a", 0, ramp(255)), with_curve("b", 0, ramp(249)),
                                      with_curve("c", 0, ramp(243))});
    ASSERT_EQ(chained.size(), 1u);
    EXPECT_EQ(chained.at(0).size(), 3u);
    // A-B and C-D are the closest pairs and make two groups; the later B-C pair joins
    // nothing.
    const std::vector<ClusteringRecord> four = {
        with_curve("a", 0, ramp(255)), with_curve("b", 0, ramp(253)), with_curve("c", 0, ramp(244)),
        with_curve("d", 0, ramp(242))};
    EXPECT_EQ(member_lists(four), (Lists{{0, 1}, {2, 3}}));
    const auto groups = group_similar_tone_curves(four);
    const auto& ids = groups.at(0);
    EXPECT_EQ(ids.at(ramp(255)), ids.at(ramp(253)));
    EXPECT_EQ(ids.at(ramp(244)), ids.at(ramp(242)));
    EXPECT_NE(ids.at(ramp(255)), ids.at(ramp(244)));
    // A kind without any group is left out.
    EXPECT_FALSE(groups.contains(1));
}

}  // namespace
}  // namespace tavo::ml
