/*
 * Estimates how far a photo is tilted and whether to correct it. The photo is scaled and cut to a
 * normalised tensor, the model scores it under the slot's lock, and a softmax and the decoder turn
 * the first output row into an angle. The lock is released before the softmax, so it covers just
 * the run and the copy of the scores. Errors from each stage return to the caller as a Result.
 */
#include "ml/rotation.hpp"

#include <cmath>
#include <compare>

#include "base/log.hpp"
#include "image/opencl.hpp"
#include "ml/edit/edit_model.hpp"
#include "ml/model_io.hpp"

namespace tavo::ml {
namespace {

constexpr std::int64_t kRotationSide = 256;
constexpr std::size_t kLevelBin = 15;
constexpr float kApplyConfidence = 0.4f;
constexpr float kRefineConfidence = 0.28f;

}  // namespace

std::pair<std::uint32_t, std::uint32_t> rotation_scaled_size(std::uint32_t width,
                                                             std::uint32_t height) {
    const float z = static_cast<float>(std::min(width, height)) / kRotationSide;
    // An empty photo is left to the resizer, which refuses it.
    if (!(z > 0)) return {0, 0};
    // 6000 x 4000 gives z = 15.625 and a size of 384 x 256; a photo shorter than 256 has z below 1
    // and is enlarged.
    return {static_cast<std::uint32_t>(static_cast<float>(width) / z),
            static_cast<std::uint32_t>(static_cast<float>(height) / z)};
}

base::Result<std::vector<float>> rotation_input(const image::Rgb8Image& photo) {
    const auto [nw, nh] = rotation_scaled_size(photo.width, photo.height);
    auto resized = image::opencl_resize_rgb8(photo, nw, nh, image::ResizeFilter::CatmullRom);
    if (!resized.ok()) {
        return std::move(resized).error().context("Failed to generate ML input for rotation model");
    }
    // A width of 384 gives 192 - 128 = 64. The arithmetic is signed because a side that truncates
    // to 255 gives 127 - 128 = -1.
    const std::int64_t left = std::int64_t{nw} / 2 - kRotationSide / 2;
    const std::int64_t top = std::int64_t{nh} / 2 - kRotationSide / 2;
    const std::size_t plane = kRotationSide * kRotationSide;
    // Pixels left unwritten stay 0, which after normalisation means the mean colour, not black.
    std::vector<float> tensor(3 * plane, 0.0f);
    // Only the window's pixels that exist in the resized image are written.
    const std::int64_t x0 = std::max<std::int64_t>(left, 0), y0 = std::max<std::int64_t>(top, 0);
    const std::int64_t x1 = std::min<std::int64_t>(left + kRotationSide, resized->width);
    const std::int64_t y1 = std::min<std::int64_t>(top + kRotationSide, resized->height);
    for (std::int64_t y = y0; y < y1; ++y) {
        for (std::int64_t x = x0; x < x1; ++x) {
            const std::uint8_t* px =
                resized->pixels.data() + (static_cast<std::size_t>(y) * resized->width + x) * 3;
            const auto at = static_cast<std::size_t>((y - top) * kRotationSide + (x - left));
            for (std::size_t c = 0; c < 3; ++c) {
                // Interleaved RGB becomes three consecutive planes, so green starts at 65536.
                tensor[c * plane + at] =
                    (static_cast<float>(px[c]) / 255.0f - kImagenetMean[c]) / kImagenetStd[c];
            }
        }
    }
    return tensor;
}

base::Result<RotationPrediction> decode_rotation(std::vector<float> confidences) {
    if (confidences.size() != kRotationBins) {
        return base::Error("auto-level rotation confidences length is not 31!");
    }
    // The top bin in the total order of floats; an equal later bin never displaces it.
    std::size_t p = 0;
    // A positive NaN ranks above every number here and wins; the threshold tests below then all
    // fail and apply stays false.
    for (std::size_t i = 1; i < confidences.size(); ++i) {
        if (std::strong_order(confidences[i], confidences[p]) > 0) p = i;
    }
    const float r = confidences[p];
    RotationPrediction out;
    out.bin_angle = out.angle = static_cast<float>(p) - 15.0f;
    out.top_confidence = r;
    out.apply = r >= kApplyConfidence && p != kLevelBin;
    if (p != kLevelBin && r >= kRefineConfidence && r < kApplyConfidence) {
        // A missing neighbour counts as -1, so an edge bin can only be refined inward and the
        // angle stays within 15 degrees either way.
        const float l = p == 0 ? -1.0f : confidences[p - 1];
        const float n = p == kRotationBins - 1 ? -1.0f : confidences[p + 1];
        const float y = std::isnan(l) ? n : std::isnan(n) ? l : std::max(l, n);
        if (y >= kRefineConfidence) {
            // The shift is 0.5 when both bins are equal. With r = 0.36 and y = 0.30 it is 0.06 /
            // 0.33 * 0.5 + 0.5 = 0.59, so bin 17 with a stronger upper neighbour gives 2.59.
            const float d = std::fabs(((r - y) / ((r + y) * 0.5f)) * 0.5f) + 0.5f;
            const float offset = n > l ? d : -d;
            out.angle = std::round((static_cast<float>(p) - 15.0f + offset) * 100.0f) / 100.0f;
            out.apply = true;
        }
    }
    out.confidences = std::move(confidences);
    return out;
}

base::Result<RotationPrediction> run_rotation(OnnxModelSlot& slot, const image::Rgb8Image& photo) {
    base::log::Span span("run");
    TAVO_TRY(std::vector<float> input, rotation_input(photo));
    const TensorInput in{input, {1, 3, kRotationSide, kRotationSide}};
    std::vector<float> row;
    {
        TAVO_TRY(OnnxModelSlot::Guard guard, slot.lock(LockMode::Timed));
        auto value = guard.run_first_output(std::span(&in, 1));
        if (!value.ok())
            return std::move(value).error().context("Failed to run onnx rotation model");
        std::vector<Ort::Value> outputs;
        outputs.push_back(std::move(*value));
        std::vector<std::int64_t> shape;
        try {
            shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
        } catch (const Ort::Exception& e) {
            return base::Error(e.what());
        }
        if (shape.size() != 2) {
            return base::Error::format("rotation output has {} dimensions, expected 2",
                                       shape.size());
        }
        TAVO_TRY(std::vector<float> all, float_output(outputs, 0));
        const auto columns = static_cast<std::size_t>(shape[1]);
        // Keeps the first row as a copy that outlives the outputs; a wrong column count is refused
        // later by decode_rotation.
        row.assign(all.begin(),
                   all.begin() + static_cast<std::ptrdiff_t>(std::min(columns, all.size())));
    }
    softmax_in_place(std::span<float>(row));
    return decode_rotation(std::move(row));
}

}  // namespace tavo::ml
