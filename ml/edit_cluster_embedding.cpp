/*
 * Squeezes a photo into a planar, normalised float tensor, runs it through the model in the given
 * slot and copies one float per output channel into a fixed-size array. The input is prepared
 * before the slot is locked and the length is checked after the guard has gone, so the lock covers
 * the run and the reading of its output. A failing step returns its error at once.
 */
#include "ml/edit_cluster_embedding.hpp"

#include <algorithm>

#include "image/opencl.hpp"
#include "ml/edit/edit_model.hpp"
#include "ml/model_io.hpp"

namespace tavo::ml {
namespace {

constexpr std::uint32_t kEmbeddingSide = 224;

}  // namespace

base::Result<std::vector<float>> edit_cluster_embedding_input(const image::Rgb8Image& photo) {
    TAVO_TRY(image::Rgb8Image square,
             image::opencl_resize_rgb8(photo, kEmbeddingSide, kEmbeddingSide,
                                       image::ResizeFilter::CatmullRom));
    const std::size_t plane = std::size_t{kEmbeddingSide} * kEmbeddingSide;
    std::vector<float> tensor(3 * plane, 0.0f);
    for (std::size_t i = 0; i < plane; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            // From interleaved bytes to one plane per channel: with 50176 pixels a plane, the
            // green of pixel 5 is byte 16 and lands at 50176 + 5 = 50181.
            tensor[c * plane + i] =
                (static_cast<float>(square.pixels[i * 3 + c]) / 255.0f - kImagenetMean[c]) /
                kImagenetStd[c];
        }
    }
    return tensor;
}

base::Result<EditClusterEmbedding> compute_edit_cluster_embedding(OnnxModelSlot& slot,
                                                                  const image::Rgb8Image& photo) {
    TAVO_TRY(std::vector<float> input, edit_cluster_embedding_input(photo));
    const TensorInput in{input, {1, 3, kEmbeddingSide, kEmbeddingSide}};
    std::vector<float> values;
    {
        TAVO_TRY(OnnxModelSlot::Guard guard, slot.lock(LockMode::Timed));
        auto value = guard.run_first_output(std::span(&in, 1));
        if (!value.ok()) {
            return std::move(value).error().context("edit cluster embedding model run failed");
        }
        std::vector<Ort::Value> outputs;
        outputs.push_back(std::move(*value));
        std::vector<std::int64_t> shape;
        try {
            shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
        } catch (const Ort::Exception& e) {
            return base::Error(e.what());
        }
        if (shape.size() != 4) {
            return base::Error::format(
                "edit cluster embedding output has {} dimensions, expected 4", shape.size());
        }
        TAVO_TRY(std::vector<float> all, float_output(outputs, 0));
        // The slice (0, i, 0, 0) over the whole second dimension.
        if (shape[0] > 0 && shape[2] > 0 && shape[3] > 0) {
            // Distance between the first elements of neighbouring channels: 1 for a (1, 1280, 1,
            // 1) output, 49 if it were (1, 1280, 7, 7). An output with an empty dimension skips
            // this and fails the length check below.
            const auto stride = static_cast<std::size_t>(shape[2] * shape[3]);
            for (std::int64_t i = 0; i < shape[1]; ++i) {
                values.push_back(all[static_cast<std::size_t>(i) * stride]);
            }
        }
    }
    // The copy below writes into a fixed array, so no other length may pass.
    if (values.size() != kEditClusterEmbeddingLength) {
        return base::Error("edit cluster embedding length is not 1280");
    }
    EditClusterEmbedding out{};
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

}  // namespace tavo::ml
