/*
 * Reduces a list of durations to percentiles, mean, spread and extremes, and writes the result as
 * ordered JSON. Ranks are taken from a sorted copy, so the list reported back keeps the caller's
 * order.
 */
#include "ml/performance_stats.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::ml {
namespace {

// `sorted` must be ascending and not empty, as size() - 1 would wrap around at zero; q from 0 to 1
// keeps both ranks in range. For {10, 20, 30, 40} and q = 0.50, p is 1.5 and the result 0.5 * 20 +
// 0.5 * 30 = 25.
double percentile(const std::vector<std::uint64_t>& sorted, double q) {
    const double p = static_cast<double>(sorted.size() - 1) * q;
    const double lo = std::floor(p);
    const double hi = std::ceil(p);
    const auto lo_value = static_cast<double>(sorted[static_cast<std::size_t>(lo)]);
    if (lo == hi) return lo_value;
    const double frac = p - lo;
    return (1.0 - frac) * lo_value +
           frac * static_cast<double>(sorted[static_cast<std::size_t>(hi)]);
}

}  // namespace

PerformanceStats PerformanceStats::from_durations(std::vector<std::uint64_t> durations_ms,
                                                  std::uint64_t total_preprocessing_ms,
                                                  std::uint64_t total_model_inference_ms,
                                                  std::uint64_t total_postprocessing_ms,
                                                  std::uint64_t total_session_wait_ms) {
    PerformanceStats s;
    s.total_preprocessing_ms = total_preprocessing_ms;
    s.total_model_inference_ms = total_model_inference_ms;
    s.total_postprocessing_ms = total_postprocessing_ms;
    s.total_session_wait_ms = total_session_wait_ms;
    // The totals are already set and survive an empty list; returning here also keeps percentile()
    // and the divisions by n from running without elements.
    if (durations_ms.empty()) return s;

    std::vector<std::uint64_t> sorted = durations_ms;
    std::sort(sorted.begin(), sorted.end());
    s.p50_ms = percentile(sorted, 0.50);
    s.p68_ms = percentile(sorted, 0.68);
    s.p95_ms = percentile(sorted, 0.95);
    s.p99_ms = percentile(sorted, 0.99);

    const auto n = static_cast<double>(sorted.size());
    std::uint64_t sum = 0;
    for (auto d : sorted) sum += d;
    s.mean_ms = static_cast<double>(sum) / n;
    double squares = 0.0;
    for (auto d : durations_ms) {
        const double diff = static_cast<double>(d) - s.mean_ms;
        squares += diff * diff;
    }
    // Divides by n, not n - 1: {10, 20} has mean 15 and squares 50, giving sqrt(25) = 5, and a
    // single duration gives 0.
    s.std_dev_ms = std::sqrt(squares / n);
    s.min_ms = sorted.front();
    s.max_ms = sorted.back();
    // Moved last, because the loop above still reads the list.
    s.individual_times_ms = std::move(durations_ms);
    return s;
}

void to_json(nlohmann::ordered_json& j, const PerformanceStats& s) {
    j = nlohmann::ordered_json{
        {"individual_times_ms", s.individual_times_ms},
        {"p50_ms", s.p50_ms},
        {"p68_ms", s.p68_ms},
        {"p95_ms", s.p95_ms},
        {"p99_ms", s.p99_ms},
        {"mean_ms", s.mean_ms},
        {"std_dev_ms", s.std_dev_ms},
        {"min_ms", s.min_ms},
        {"max_ms", s.max_ms},
        {"total_preprocessing_ms", s.total_preprocessing_ms},
        {"total_model_inference_ms", s.total_model_inference_ms},
        {"total_postprocessing_ms", s.total_postprocessing_ms},
        {"total_session_wait_ms", s.total_session_wait_ms},
    };
}

}  // namespace tavo::ml
