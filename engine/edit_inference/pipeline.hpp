#pragma once
// The per-photo pipeline of edit inference: one photo and one style in, the photo's
// predicted develop settings, clustering features and straightening out, with the
// inference DNG cached for later corrections.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "edit/pipeline/render.hpp"
#include "engine/edit_inference/records.hpp"

namespace tavo::ml {
class OnnxModelSlot;
}

namespace tavo::engine::edit_inference {

// What every photo of a run shares.
struct InferenceServices {
    edit::ConversionContext conversion;      // renders the inference images
    std::filesystem::path derived_data_dir;  // root of the inference-input cache
    std::shared_ptr<base::BlockingPool> blocking;
    // The edit-cluster embedding model; without it every photo fails with "Edit cluster
    // embedding model is not available".
    std::shared_ptr<ml::OnnxModelSlot> cluster_embedding;
};

// One photo and style to infer.
struct ImageInferenceItem {
    std::optional<std::uint32_t> image_size;  // of the inference image; 1500 when absent
    ResolvedStyle style;
    std::optional<std::filesystem::path> image_source;  // render from this file instead
    bool auto_rotation = true;
    // The converter lane of the inference images: background work unless a user waits.
    edit::RenderLane lane = edit::RenderLane::Bulk;
};

// Milliseconds spent per stage, summed over the items of a run.
struct InferenceTimings {
    std::vector<std::uint64_t> item_times;
    std::uint64_t preprocessing = 0;
    std::uint64_t model_inference = 0;
    std::uint64_t postprocessing = 0;
    std::uint64_t model_wait = 0;
};

inline constexpr std::uint32_t kDefaultInferenceImageSize = 1500;
// The long side that covers all the edit models and the cluster features read of the
// inference image: the colour histogram is taken at most 1000 pixels wide, the
// black-and-white decode aims at 1000, the image tensors are 400 pixels and less. A larger
// image size lets the converter stop at any decode of the photo that reaches this.
inline constexpr std::uint32_t kModelInputCover = 1000;

// Reads the sidecar, renders the inference images, caches the inference DNG, reads the
// RAW metadata, predicts the develop settings, computes the clustering features and, when
// asked and the sidecar holds no crop, the straightening. Stages run in that order, each
// in a span of its name; a failing stage fails the photo (a sidecar that cannot be read,
// or a DNG that cannot be cached, does not).
boost::asio::awaitable<base::Result<ImageInferenceOutput>> infer_image_edit(
    const InferenceServices& services, const ImageInferenceItem& item,
    const std::filesystem::path& photo, InferenceTimings& timings);

}  // namespace tavo::engine::edit_inference
