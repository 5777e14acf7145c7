/*
 * Predicts black-and-white edit settings for a photo with three networks: white balance, exposure
 * and a main one for the tone sliders. The JPEG is decoded, stretched to a small square and laid
 * out as two tensors, normalised and plain, which all three networks receive in the same order.
 * Their single-value answers are gathered into numbered slots, and decoding turns the slots into
 * slider units. The slot numbers and the tensor order are agreements between these steps, so a
 * change to one step has to be matched in the others.
 */
#include "ml/edit/bw.hpp"

#include <cmath>

#include "image/opencl.hpp"
#include "image/util.hpp"
#include "ml/model_io.hpp"

namespace tavo::ml {
namespace {

constexpr std::uint32_t kSide = 384;
constexpr std::uint32_t kDecodeTarget = 1000;

// Output `index` of a run, which must hold exactly one float.
base::Result<std::vector<float>> single_value(std::vector<Ort::Value>& outputs, std::size_t index,
                                              const char* network) {
    TAVO_TRY(std::vector<float> v, float_output(outputs, index));
    if (v.size() != 1) {
        return base::Error::format("{} output {} holds {} values, expected 1", network, index,
                                   v.size());
    }
    return v;
}

// -1..1 to -100..100, whole numbers.
std::int64_t slider(float x) {
    // Moves -1..1 to 0..1, then to 0..200, then down by 100: 0.25 becomes 0.625, then 125, then
    // 25. Halves round away from zero.
    return static_cast<std::int64_t>(std::round(((x + 1.0f) * 0.5f) * 200.0f - 100.0f));
}

}  // namespace

base::Result<EditModelInput> BwEditModel::prepare_input(std::vector<std::uint8_t> jpeg,
                                                        const ColourFeatures& /*features*/) const {
    auto decoded = image::decode_jpeg_scaled(jpeg, kDecodeTarget);
    // Swapping with an empty vector frees the compressed bytes at once, where `clear()` could keep
    // the memory until the function ends. The decoding result is checked only afterwards, so the
    // bytes go on failure too.
    std::vector<std::uint8_t>().swap(jpeg);
    TAVO_TRY(image::Rgb8Image photo, std::move(decoded));
    TAVO_TRY(image::Rgb8Image square,
             image::opencl_resize_rgb8(photo, kSide, kSide, image::ResizeFilter::Triangle));
    const std::size_t plane = std::size_t{kSide} * kSide;
    // Both tensors hold whole planes one after another, while the pixels are interleaved. With
    // planes of 147456 values, pixel 10 of channel 1 is read from byte 31 and written to index
    // 147466.
    Tensor plain{{1, 3, kSide, kSide}, std::vector<float>(3 * plane)};
    Tensor normalised{{1, 3, kSide, kSide}, std::vector<float>(3 * plane)};
    for (std::size_t i = 0; i < plane; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            plain.data[c * plane + i] = static_cast<float>(square.pixels[i * 3 + c]) / 255.0f;
        }
    }
    for (std::size_t i = 0; i < plane; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            normalised.data[c * plane + i] =
                (static_cast<float>(square.pixels[i * 3 + c]) / 255.0f - kImagenetMean[c]) /
                kImagenetStd[c];
        }
    }
    EditModelInput input{EditModelKind::BwEditModel, {}, {}};
    // The networks are fed by position, so the normalised tensor must stay first and the plain one
    // second; `run` does not look at the names.
    input.tensors = moved_tensors(NamedTensor{"image", std::move(normalised)},
                                  NamedTensor{"plain_image", std::move(plain)});
    // The source kept with the input is the 384 x 384 square, not the larger decoded photo, and it
    // is moved only after both tensors have been filled from it.
    input.source = std::move(square);
    return input;
}

base::Result<EditModelOutputs> BwEditModel::run(EditSessionSet& sessions,
                                                EditModelInput input) const {
    // The count is tested before the two tensors are taken by index below.
    if (input.kind != EditModelKind::BwEditModel || input.tensors.size() != 2) {
        return base::Error("Invalid input type for BwEditModel");
    }
    if (!sessions.white_balance) {
        return base::Error("White balance model is required for BwEditModel");
    }
    if (!sessions.exposure) return base::Error("Exposure model is required for BwEditModel");

    // One pair of tensors serves all three runs, so the data is moved out of the input once and
    // not copied for each network.
    const std::array<Tensor, 2> tensors = {std::move(input.tensors[0].tensor),
                                           std::move(input.tensors[1].tensor)};
    TAVO_TRY(std::vector<Ort::Value> wb, run_session_positional(*sessions.white_balance, tensors));
    TAVO_TRY(std::vector<Ort::Value> ex, run_session_positional(*sessions.exposure, tensors));
    TAVO_TRY(std::vector<Ort::Value> main, run_session_positional(sessions.main, tensors));

    EditModelOutputs out;
    // White balance answers tint first and temperature second, which go to slots 4 and 6; exposure
    // goes to slot 3. `decode_output` reads them back by the same numbers.
    TAVO_TRY(out.slots[4], single_value(wb, 0, "white balance"));
    TAVO_TRY(out.slots[6], single_value(wb, 1, "white balance"));
    TAVO_TRY(out.slots[3], single_value(ex, 0, "exposure"));
    // The main network answers contrast, blacks, highlights, shadows, whites.
    constexpr std::array<std::size_t, 5> kMainSlots = {2, 0, 7, 5, 1};
    // Position in the array is the network's output and the value is the slot: output 2,
    // highlights, lands in slot 7.
    for (std::size_t i = 0; i < kMainSlots.size(); ++i) {
        TAVO_TRY(out.slots[kMainSlots[i]], single_value(main, i, "main"));
    }
    return out;
}

base::Result<EditInferenceOutput> BwEditModel::decode_output(EditModelOutputs outputs) const {
    // Each slot must hold one value, so a slot that was never filled is reported here and the
    // unchecked `[0]` below has something to read.
    for (std::size_t i = 0; i < outputs.slots.size(); ++i) {
        if (outputs.slots[i].size() != 1) {
            return base::Error::format("black-and-white output slot {} holds {} values", i,
                                       outputs.slots[i].size());
        }
    }
    const auto value = [&](std::size_t slot) { return outputs.slots[slot][0]; };
    // Tint runs from -150 to 150 for answers of -1 to 1. Temperature expects an answer on a 0..1
    // scale: 0.35 becomes 5500.
    float tint = ((value(4) + 1.0f) * 0.5f) * 300.0f - 150.0f;
    float temperature = value(6) * 10000.0f + 2000.0f;
    for (const ShiftEntry& e : shifts_) {
        // Both values must fall in the entry's ranges, which leave out the lower bound and include
        // the upper one, so a value on a shared border belongs to the lower range.
        if (e.tint_range[0] < tint && tint <= e.tint_range[1] && e.temp_range[0] < temperature &&
            temperature <= e.temp_range[1]) {
            tint -= e.tint_shift;
            temperature -= e.temperature_shift;
            // Only the first matching entry applies; without the stop, the shifted values could
            // match a later entry and be shifted again.
            break;
        }
    }
    EditInferenceOutput out;
    // Rounding waits until the shift is done, so the ranges are tested against the unrounded
    // values.
    out.tint = static_cast<std::int32_t>(std::round(tint));
    out.color_temp = static_cast<std::int32_t>(std::round(temperature));
    out.contrast = slider(value(2));
    out.highlights = slider(value(7));
    out.shadows = slider(value(5));
    out.whites = slider(value(1));
    out.blacks = slider(value(0));
    // Exposure spans -5 to 5 and keeps two decimals: 0.2468 becomes 0.6234, then 1.234, and is
    // stored as 1.23.
    out.exposure = std::round((((value(3) + 1.0f) * 0.5f) * 10.0f - 5.0f) * 100.0f) / 100.0f;
    return out;
}

}  // namespace tavo::ml
