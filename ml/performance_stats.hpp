#pragma once
// Summary of how long an edit model took per photo over a batch, reported with the
// batch's inference analytics.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavo::ml {

struct PerformanceStats {
    std::vector<std::uint64_t> individual_times_ms;  // in the order given
    double p50_ms = 0.0;
    double p68_ms = 0.0;
    double p95_ms = 0.0;
    double p99_ms = 0.0;
    double mean_ms = 0.0;
    double std_dev_ms = 0.0;  // population standard deviation
    std::uint64_t min_ms = 0;
    std::uint64_t max_ms = 0;
    std::uint64_t total_preprocessing_ms = 0;
    std::uint64_t total_model_inference_ms = 0;
    std::uint64_t total_postprocessing_ms = 0;
    std::uint64_t total_session_wait_ms = 0;

    // Percentiles interpolate linearly between the two nearest ranks of the sorted
    // durations; an empty list gives zeros. The four totals are passed through.
    static PerformanceStats from_durations(std::vector<std::uint64_t> durations_ms,
                                           std::uint64_t total_preprocessing_ms,
                                           std::uint64_t total_model_inference_ms,
                                           std::uint64_t total_postprocessing_ms,
                                           std::uint64_t total_session_wait_ms);

    bool operator==(const PerformanceStats&) const = default;
};

// The serialised form: one member per field, named and ordered as the fields.
void to_json(nlohmann::ordered_json& j, const PerformanceStats& stats);

}  // namespace tavo::ml
