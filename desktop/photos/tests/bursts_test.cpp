#include "desktop/photos/bursts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tavo::desktop {
namespace {

PhotoItemMetadata shot(std::string id, std::int64_t ms) {
    PhotoItemMetadata p = PhotoItemMetadata::blank();
    p.id = std::move(id);
    p.capture_timestamp_ms = ms;
    return p;
}

std::vector<std::string> ids(const std::vector<PhotoItemMetadata>& photos) {
    std::vector<std::string> out;
    for (const auto& p : photos) out.push_back(p.id);
    return out;
}

TEST(Bursts, GroupsFollowCaptureTimeWithAGapOfMoreThanFourAndAHalfSeconds) {
    struct Case {
        std::vector<std::int64_t> times;  // in list order; ids are "p0", "p1"...
        std::vector<std::uint64_t> groups;
        std::vector<std::uint8_t> bins;
    } cases[] = {
        {{0, 4500, 9001, 9002}, {1, 1, 2, 2}, {1, 1, 2, 2}},
        {{0, 5000, 10000, 15000, 20000}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 1}},
        {{42}, {1}, {1}},
        {{-5000, -501, 4000}, {1, 1, 2}, {1, 1, 2}},
        {{INT64_MAX, INT64_MIN}, {1, 2}, {1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<PhotoItemMetadata> photos;
        for (std::size_t i = 0; i < c.times.size(); ++i)
            photos.push_back(shot("p" + std::to_string(i), c.times[i]));
        assign_burst_groups(photos);
        std::vector<std::uint64_t> groups;
        std::vector<std::uint8_t> bins;
        for (const auto& p : photos) {
            groups.push_back(p.burst_group_id);
            bins.push_back(p.quick_bin);
        }
        EXPECT_EQ(groups, c.groups) << c.times.front();
        EXPECT_EQ(bins, c.bins) << c.times.front();
    }
    std::vector<PhotoItemMetadata> none;
    assign_burst_groups(none);
    EXPECT_TRUE(none.empty());
}

TEST(Bursts, TheListIsSortedByTimeThenIdByteByByteAndStably) {
    std::vector<PhotoItemMetadata> photos = {shot("B", 100), shot("late", 90000), shot("AB", 100),
                                             shot("A", 100), shot("a", 100),      shot("early", 0)};
    photos[0].stars = 1;
    photos.push_back(shot("B", 100));
    photos.back().stars = 2;
    assign_burst_groups(photos);
    EXPECT_EQ(ids(photos), (std::vector<std::string>{"early", "A", "AB", "B", "B", "a", "late"}));
    // Equal keys keep their order.
    EXPECT_EQ(photos[3].stars, 1);
    EXPECT_EQ(photos[4].stars, 2);
    EXPECT_EQ(photos.back().burst_group_id, 2u);
}

TEST(Bursts, HeroesAreTheBestFiniteScoreOfEachBurstThatDoesNotBlink) {
    struct Photo {
        std::uint64_t group;
        float score;
        bool blink;
        bool hero;
    };
    const float nan = std::nanf("");
    const float inf = INFINITY;
    const std::vector<std::vector<Photo>> cases = {
        // the best belongs to a blinking photo: the best open-eyed one wins
        {{1, 0.9f, true, false}, {1, 0.7f, false, true}, {1, 0.5f, false, false}},
        // equal best scores: the earlier in list order
        {{1, 0.8f, false, true}, {1, 0.8f, false, false}, {2, 0.1f, false, true}},
        // outside any burst, or without a finite score: never a hero
        {{0, 0.99f, false, false},
         {3, nan, false, false},
         {3, inf, false, false},
         {3, 0.2f, false, true}},
        // all blinking, or all without a score: no hero
        {{4, 0.9f, true, false}, {4, 0.8f, true, false}, {5, nan, false, false}},
        // a burst of one: its photo; groups need not be contiguous in the list
        {{6, 0.0f, false, true},
         {7, 0.3f, false, false},
         {6, -1.0f, false, false},
         {7, 0.4f, false, true}},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        std::vector<PhotoItemMetadata> photos;
        for (const auto& c : cases[n]) {
            PhotoItemMetadata p = PhotoItemMetadata::blank();
            p.burst_group_id = c.group;
            p.overall_cull_score = c.score;
            p.is_blink = c.blink;
            p.is_burst_hero = !c.hero;  // stale marks are cleared
            photos.push_back(p);
        }
        pick_burst_heroes(photos);
        for (std::size_t i = 0; i < photos.size(); ++i)
            EXPECT_EQ(photos[i].is_burst_hero, cases[n][i].hero) << "case " << n << " photo " << i;
    }
}

// A plane with a vertical step edge from `low` to `high` at column `at`.
std::vector<std::uint8_t> step_plane(std::size_t w, std::size_t h, std::size_t at, int low,
                                     int high) {
    std::vector<std::uint8_t> plane(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            plane[y * w + x] = static_cast<std::uint8_t>(x < at ? low : high);
    return plane;
}

// The same measure written the plain way, with every window and every point visited, for
// comparison on planes whose value is not obvious.
float reference_sharpness(const std::vector<std::uint8_t>& p, std::size_t w, std::size_t h) {
    const std::size_t step = w > 256 ? 2 : 1;
    float sum = 0;
    int count = 0;
    for (std::size_t y = 4; y + 4 < h; y += step) {
        for (std::size_t x = 4; x + 4 < w; x += step) {
            const int g = std::max(std::abs(p[y * w + x] - p[y * w + x - 1]),
                                   std::abs(p[y * w + x] - p[(y - 1) * w + x])) -
                          3;
            if (g <= 0) continue;
            int lo = 255, hi = 0;
            for (std::size_t yy = y - 4; yy <= y + 4; ++yy)
                for (std::size_t xx = x - 4; xx <= x + 4; ++xx) {
                    lo = std::min<int>(lo, p[yy * w + xx]);
                    hi = std::max<int>(hi, p[yy * w + xx]);
                }
            if (hi - lo <= 13) continue;
            ++count;
            sum += static_cast<float>(g) / static_cast<float>(std::max(hi - lo, 12));
        }
    }
    if (count == 0) return 0;
    return std::clamp(240.0f * (sum / static_cast<float>(count)), 8.0f, 99.2f);
}

TEST(Sharpness, EdgesThatStandOutScoreFromEightToNinetyNinePointTwo) {
    const std::vector<std::uint8_t> grey(64 * 64, 128);
    EXPECT_EQ(measure_sharpness(grey.data(), grey.size(), 64, 64), 0.0f);
    const std::vector<std::uint8_t> small(8 * 8, 0);
    EXPECT_EQ(measure_sharpness(small.data(), small.size(), 8, 8), 0.0f);
    // A plane shorter than its size says.
    const auto hard = step_plane(64, 64, 32, 0, 255);
    EXPECT_EQ(measure_sharpness(hard.data(), hard.size() - 1, 64, 64), 0.0f);
    EXPECT_EQ(measure_sharpness(nullptr, 0, 0, 0), 0.0f);

    // A hard black-to-white edge: g = 252, range 255, 240 * 252 / 255 > 99.2.
    EXPECT_FLOAT_EQ(measure_sharpness(hard.data(), hard.size(), 64, 64), 99.2f);
    // Edges whose neighbourhood spans only 13 levels never count; 14 levels do.
    const auto flat13 = step_plane(64, 64, 32, 100, 113);
    EXPECT_EQ(measure_sharpness(flat13.data(), flat13.size(), 64, 64), 0.0f);
    const auto flat14 = step_plane(64, 64, 32, 100, 114);  // g = 11, range 14
    EXPECT_FLOAT_EQ(measure_sharpness(flat14.data(), flat14.size(), 64, 64), 99.2f);
    // Ramps: every point has g = step - 3 over a window range of 8 steps.
    auto ramp = [](std::size_t w, int per_column) {
        std::vector<std::uint8_t> plane(w * w);
        for (std::size_t i = 0; i < plane.size(); ++i)
            plane[i] = static_cast<std::uint8_t>(static_cast<int>(i % w) * per_column);
        return plane;
    };
    const auto gentle = ramp(60, 4);  // 240 * 1 / 32 = 7.5, raised to 8
    EXPECT_FLOAT_EQ(measure_sharpness(gentle.data(), gentle.size(), 60, 60), 8.0f);
    const auto steeper = ramp(40, 5);  // 240 * 2 / 40 = 12
    EXPECT_NEAR(measure_sharpness(steeper.data(), steeper.size(), 40, 40), 12.0f, 1e-3f);
    // Noise of small steps: the same value as the plain version of the measure.
    std::vector<std::uint8_t> noise(96 * 80);
    std::uint32_t seed = 7;
    for (auto& v : noise) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(100 + (seed >> 24) % 24);
    }
    const float measured = measure_sharpness(noise.data(), noise.size(), 96, 80);
    EXPECT_FLOAT_EQ(measured, reference_sharpness(noise, 96, 80));
    EXPECT_GE(measured, 8.0f);
    EXPECT_LE(measured, 99.2f);
}

TEST(Sharpness, WidePlanesAreSampledAtEverySecondRowAndColumn) {
    // An edge on an odd column is seen only when every column is sampled: the 300-wide
    // plane misses it (step 2 visits even columns), the 256-wide one does not.
    auto wide = step_plane(300, 40, 151, 0, 255);
    EXPECT_EQ(measure_sharpness(wide.data(), wide.size(), 300, 40), 0.0f);
    auto narrow = step_plane(256, 40, 151, 0, 255);
    EXPECT_FLOAT_EQ(measure_sharpness(narrow.data(), narrow.size(), 256, 40), 99.2f);
    auto even = step_plane(300, 40, 150, 0, 255);
    EXPECT_FLOAT_EQ(measure_sharpness(even.data(), even.size(), 300, 40), 99.2f);

    std::vector<std::uint8_t> noise(301 * 57);
    std::uint32_t seed = 11;
    for (auto& v : noise) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(seed >> 24);
    }
    EXPECT_FLOAT_EQ(measure_sharpness(noise.data(), noise.size(), 301, 57),
                    reference_sharpness(noise, 301, 57));
}

}  // namespace
}  // namespace tavo::desktop
