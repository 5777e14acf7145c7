/*
 * Checks the timing summary built from a list of durations: a table of lists with percentiles,
 * mean, deviation and extremes worked out beforehand, then the JSON form with its key order and
 * number types. Both tests build their value through from_durations, so the four totals are passed
 * in and not derived from the list.
 */
#include <gtest/gtest.h>

#include "ml/performance_stats.hpp"

namespace tavo::ml {
namespace {

TEST(PerformanceStatsTest, SummariesOfDurationLists) {
    struct Case {
        std::vector<std::uint64_t> durations;
        double p50, p68, p95, p99, mean, std_dev;
        std::uint64_t min, max;
    };
    // The expected percentiles interpolate linearly at position p * (n - 1) of the sorted list.
    // For 10, 20, 30 the p68 position is 1.36, giving 20 + 0.36 * 10 = 23.6. The deviation divides
    // by n: sqrt(200 / 3) = 8.165.
    const std::vector<Case> cases = {
        {{40}, 40, 40, 40, 40, 40, 0, 40, 40},
        {{10, 20}, 15, 16.8, 19.5, 19.9, 15, 5, 10, 20},
        // Percentiles use the sorted order; the list keeps the given one.
        {{30, 10, 20}, 20, 23.6, 29, 29.8, 20, 8.16496580927726, 10, 30},
        {{}, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto s = PerformanceStats::from_durations(c.durations, 1, 2, 3, 4);
        EXPECT_EQ(s.individual_times_ms, c.durations);
        EXPECT_DOUBLE_EQ(s.p50_ms, c.p50);
        EXPECT_NEAR(s.p68_ms, c.p68, 1e-9);
        EXPECT_NEAR(s.p95_ms, c.p95, 1e-9);
        EXPECT_NEAR(s.p99_ms, c.p99, 1e-9);
        EXPECT_DOUBLE_EQ(s.mean_ms, c.mean);
        EXPECT_NEAR(s.std_dev_ms, c.std_dev, 1e-9);
        EXPECT_EQ(s.min_ms, c.min);
        EXPECT_EQ(s.max_ms, c.max);
        EXPECT_EQ(s.total_preprocessing_ms, 1u);
        EXPECT_EQ(s.total_model_inference_ms, 2u);
        EXPECT_EQ(s.total_postprocessing_ms, 3u);
        EXPECT_EQ(s.total_session_wait_ms, 4u);
    }
}

TEST(PerformanceStatsTest, SerialisesItsFieldsInOrder) {
    const auto s = PerformanceStats::from_durations({10, 20}, 5, 6, 7, 8);
    // ordered_json keeps insertion order, where plain nlohmann::json would sort the keys and hide
    // a change of order.
    const nlohmann::ordered_json j = s;
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"individual_times_ms", "p50_ms", "p68_ms", "p95_ms",
                                              "p99_ms", "mean_ms", "std_dev_ms", "min_ms", "max_ms",
                                              "total_preprocessing_ms", "total_model_inference_ms",
                                              "total_postprocessing_ms", "total_session_wait_ms"}));
    EXPECT_EQ(j["individual_times_ms"], nlohmann::ordered_json({10, 20}));
    EXPECT_TRUE(j["p50_ms"].is_number_float());
    EXPECT_NEAR(j["p99_ms"].get<double>(), 19.9, 1e-9);
    EXPECT_TRUE(j["min_ms"].is_number_unsigned());
    EXPECT_EQ(j["min_ms"], 10u);
    EXPECT_EQ(j["total_session_wait_ms"], 8u);
}

}  // namespace
}  // namespace tavo::ml
