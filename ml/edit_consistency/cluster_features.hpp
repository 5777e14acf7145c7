#pragma once
// How a photo looks, for cutting a shot sequence where the look changes: the edit-cluster
// embedding of its content joined with a hue, saturation and value histogram of its
// colours into one unit-length vector.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "ml/onnx_model_slot.hpp"

namespace tavo::ml {

inline constexpr std::size_t kHueBins = 32;
inline constexpr std::size_t kSaturationBins = 16;
inline constexpr std::size_t kValueBins = 16;
inline constexpr std::size_t kHsvCounters = kHueBins + kSaturationBins + kValueBins;
inline constexpr std::size_t kClusterFeatureLength = 1280 + kHsvCounters;

// Counters 0 to 31 count hue bins, 32 to 47 saturation bins, 48 to 63 value bins; each
// pixel adds one to a counter of each range.
using HsvCounts = std::array<std::uint64_t, kHsvCounters>;

HsvCounts hsv_histogram(const image::Rgb8Image& image);

// The 1280 embedding values at weight 0.4 and the 64 histogram shares at weight 0.6, the
// whole scaled to length 1. An all-zero embedding or histogram gives NaN values.
std::vector<float> cluster_feature_vector(std::vector<float> embedding, const HsvCounts& counts);

// The photo's edit-cluster embedding, computed on the blocking pool (the model's lock is
// held only for the run). Errors of the model run, "edit cluster embedding length is not
// 1280", or the blocking job's failure.
boost::asio::awaitable<base::Result<std::vector<float>>> calculate_cluster_embedding(
    base::BlockingPool& blocking, image::Rgb8Image image, std::shared_ptr<OnnxModelSlot> model);

}  // namespace tavo::ml
