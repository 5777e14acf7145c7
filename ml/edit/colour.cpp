/*
 * Turns a JPEG and its metadata into input tensors for three colour networks, and turns their
 * eight output heads back into develop settings. The prepare_input methods decode the photo, build
 * the scalar features, the normalised square and, for V2 and V3, the histogram, then list them in
 * the order in which run binds them by position. run feeds the list to the main session and checks
 * the heads against kHeadSizes, and decode_colour_output turns scores into probabilities and picks
 * or averages bins. Nothing is kept between calls: the values passed along carry the whole state.
 */
#include "ml/edit/colour.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "base/log.hpp"
#include "image/opencl.hpp"
#include "image/util.hpp"
#include "ml/model_io.hpp"

namespace tavo::ml {
namespace {

using image::Rgb8Image;

// 400 x 0.8 = 320: the crop factor in resize_crop_and_normalize ties these two sizes together, so
// changing one means changing the others.
constexpr std::uint32_t kResized = 400;
constexpr std::uint32_t kSide = 320;
// Channel order is red, green, blue, on the 0 to 1 scale that a byte has after division by 255.
constexpr std::array<float, 3> kMean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kDeviation = {0.229f, 0.224f, 0.225f};
// Used twice: as the decode size of V2 and V3, and as the longest side that resize_to_ycbcr counts
// without shrinking.
constexpr std::uint32_t kHistogramLimit = 1000;

Tensor scalar(float value) { return Tensor{{1, 1}, {value}}; }

// The divisor is the float sum of the range's ends, so 22 maps to exactly 1.
Tensor ev_feature(float ev) {
    // An ev of -9.47 gives 0. Nothing is clamped, so a value outside the range comes out below 0
    // or above 1.
    const float span = 22.0f + 9.47f;
    return scalar((ev + 9.47f) / span);
}
Tensor year_feature(std::int32_t year) {
    // 2010 gives 0, 2020 gives 0.25 and 2050 gives 1; earlier years come out negative.
    return scalar((static_cast<float>(year) - 2010.0f) / 40.0f);
}
Tensor timestamp_feature(std::int64_t timestamp) {
    // The subtraction is done in 64-bit integers before the cast, because a float near 1.26
    // billion moves in steps of 128 seconds.
    return scalar(static_cast<float>(timestamp - 1'262'257'200) / 1'262'304'000.0f);
}
Tensor white_balance_feature(std::uint32_t wb) { return scalar(static_cast<float>(wb)); }

// Flattens the [3, 32] histogram to 96 values: Y in 0 to 31, Cr in 32 to 63, Cb in 64 to 95. The
// layout is already row-major, so the data can be moved as it is.
base::Result<Tensor> histogram_feature(const Rgb8Image& photo) {
    TAVO_TRY(Tensor hist, resize_to_ycbcr(photo));
    return Tensor{{96}, std::move(hist.data)};
}

}  // namespace

// The photo interleaves three bytes per pixel, while the tensor holds a whole red plane, then
// green, then blue. A red byte of 255 becomes (1 - 0.485) / 0.229, about 2.249.
base::Result<Tensor> resize_crop_and_normalize(const Rgb8Image& photo) {
    base::log::Span span("resize_crop_and_normalize");
    Rgb8Image square;
    {
        // The inner block releases the 400 x 400 copy before the tensor is allocated.
        TAVO_TRY(Rgb8Image resized, image::opencl_resize_rgb8(photo, kResized, kResized,
                                                              image::ResizeFilter::Triangle));
        square = image::center_crop(resized, 0.8f);
    }
    Tensor tensor{{1, 3, kSide, kSide}, std::vector<float>(std::size_t{3} * kSide * kSide, 0.0f)};
    // Bounds the loops by both the crop and the tensor. A crop smaller than 320 would leave zeros
    // at the right and bottom; a larger one would lose its excess there.
    const std::uint32_t w = std::min(square.width, kSide), h = std::min(square.height, kSide);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* px = square.pixels.data() + (std::size_t{y} * square.width + x) * 3;
            for (std::size_t c = 0; c < 3; ++c) {
                // Channel 1, row 2, column 3 lands at (320 + 2) * 320 + 3 = 103043.
                tensor.data[(c * kSide + y) * kSide + x] =
                    (static_cast<float>(px[c]) / 255.0f - kMean[c]) / kDeviation[c];
            }
        }
    }
    return tensor;
}

base::Result<Tensor> resize_to_ycbcr(const Rgb8Image& photo) {
    // Points at the caller's photo unless a resize is needed, so a small photo is counted without
    // being copied.
    const Rgb8Image* pixels = &photo;
    Rgb8Image resized;
    if (photo.width > kHistogramLimit || photo.height > kHistogramLimit) {
        const float limit = static_cast<float>(kHistogramLimit);
        std::uint32_t w = kHistogramLimit, h = kHistogramLimit;
        if (photo.width > photo.height) {
            // For 4000 x 3000 this is 0.25 * 3000 = 750. The cast drops the fraction. A square
            // photo takes the other branch and becomes 1000 x 1000.
            h = static_cast<std::uint32_t>((limit / static_cast<float>(photo.width)) *
                                           static_cast<float>(photo.height));
        } else {
            w = static_cast<std::uint32_t>((limit / static_cast<float>(photo.height)) *
                                           static_cast<float>(photo.width));
        }
        auto r = image::opencl_resize_rgb8(photo, w, h, image::ResizeFilter::Triangle);
        if (!r.ok())
            return std::move(r).error().context("Couldn't resize image for ycbcr conversion");
        resized = std::move(*r);
        pixels = &resized;
    }

    std::array<std::uint64_t, 32> y_bins{}, cr_bins{}, cb_bins{};
    const std::size_t count = std::size_t{pixels->width} * pixels->height;
    for (std::size_t i = 0; i < count; ++i) {
        const float r = pixels->pixels[i * 3], g = pixels->pixels[i * 3 + 1],
                    b = pixels->pixels[i * 3 + 2];
        // Each product is rounded before it is added (this file is built without
        // contraction): mid grey must land in Cr bin 15, as the models were trained.
        float y = 0.299f * r + 0.587f * g + 0.114f * b;
        if (y > 255.0f) y = 255.0f;
        // Pure blue gives 128 + 127.5 = 255.5, which the clamp brings back to 255.
        const float cb =
            std::clamp(-0.168736f * r + 128.0f - 0.331264f * g + 0.5f * b, 0.0f, 255.0f);
        const float cr =
            std::clamp(0.5f * r + 128.0f - 0.418688f * g - 0.081312f * b, 0.0f, 255.0f);
        // With values held to 0 to 255 the index stays within 0 to 31, since 255 / 8 is 31 in
        // integers. The cast drops the fraction first, so bin k covers 8k up to just under 8k + 8.
        ++y_bins[static_cast<std::uint32_t>(y) / 8];
        // 128 falls in bin 16 and a value just below it in bin 15, so a single rounding step can
        // move a neutral pixel to another bin.
        ++cr_bins[static_cast<std::uint32_t>(cr) / 8];
        ++cb_bins[static_cast<std::uint32_t>(cb) / 8];
    }
    Tensor out{{3, 32}, std::vector<float>(96, 0.0f)};
    // Cr comes before Cb. The networks receive the rows by position, so swapping them would change
    // the input without raising an error.
    const std::array<const std::array<std::uint64_t, 32>*, 3> rows = {&y_bins, &cr_bins, &cb_bins};
    for (std::size_t row = 0; row < 3; ++row) {
        // Each pixel adds one count to each of the three histograms, so the total equals the pixel
        // count and a row sums to about 1 whatever the photo's size.
        std::uint64_t total = 0;
        for (std::uint64_t n : *rows[row]) total += n;
        for (std::size_t k = 0; k < 32; ++k) {
            out.data[row * 32 + k] =
                static_cast<float>((*rows[row])[k]) / static_cast<float>(total);
        }
    }
    return out;
}

base::Result<EditModelInput> ColourEditModelV1::prepare_input(std::vector<std::uint8_t> jpeg,
                                                              const ColourFeatures& f) const {
    auto decoded = image::decode_jpeg_scaled(jpeg, std::nullopt);
    // Swapping with an empty vector frees the compressed bytes, where clear() would keep the
    // capacity. It comes before the check of the decode result, so the memory is released on
    // failure too.
    std::vector<std::uint8_t>().swap(jpeg);
    TAVO_TRY(Rgb8Image photo, std::move(decoded));
    EditModelInput input{EditModelKind::ColourEditModelV1, {}, {}};
    Tensor ev = ev_feature(f.ev), year = year_feature(f.year),
           timestamp = timestamp_feature(f.timestamp), wb = white_balance_feature(f.white_balance);
    TAVO_TRY(Tensor img, resize_crop_and_normalize(photo));
    // run drops the names and binds by position, so this order has to match the inputs the V1
    // network declares.
    input.tensors = moved_tensors(
        NamedTensor{"image", std::move(img)}, NamedTensor{"ev", std::move(ev)},
        NamedTensor{"year", std::move(year)}, NamedTensor{"capture_time", std::move(timestamp)},
        NamedTensor{"white_balance_mode", std::move(wb)});
    // Moved last, because the steps above still read the photo.
    input.source = std::move(photo);
    return input;
}

base::Result<EditModelInput> ColourEditModelV2::prepare_input(std::vector<std::uint8_t> jpeg,
                                                              const ColourFeatures& f) const {
    // The decoder is asked for about 1000 pixels; resize_to_ycbcr still checks both sides and
    // shrinks a larger result itself.
    auto decoded = image::decode_jpeg_scaled(jpeg, kHistogramLimit);
    std::vector<std::uint8_t>().swap(jpeg);
    TAVO_TRY(Rgb8Image photo, std::move(decoded));
    Tensor ev = ev_feature(f.ev), year = year_feature(f.year),
           wb = white_balance_feature(f.white_balance);
    // The histogram counts the whole photo, whereas the image tensor holds just its centre.
    TAVO_TRY(Tensor histogram, histogram_feature(photo));
    TAVO_TRY(Tensor img, resize_crop_and_normalize(photo));
    EditModelInput input{EditModelKind::ColourEditModelV2, {}, {}};
    // The same scalars as in V1 stand in another order here, and the capture time is replaced by
    // the histogram.
    input.tensors = moved_tensors(
        NamedTensor{"image", std::move(img)}, NamedTensor{"ycbcr_histogram", std::move(histogram)},
        NamedTensor{"white_balance_mode", std::move(wb)}, NamedTensor{"ev", std::move(ev)},
        NamedTensor{"year", std::move(year)});
    input.source = std::move(photo);
    return input;
}

base::Result<EditModelInput> ColourEditModelV3::prepare_input(std::vector<std::uint8_t> jpeg,
                                                              const ColourFeatures& f) const {
    auto decoded = image::decode_jpeg_scaled(jpeg, kHistogramLimit);
    std::vector<std::uint8_t>().swap(jpeg);
    TAVO_TRY(Rgb8Image photo, std::move(decoded));
    // Year, timestamp and white balance in the features have no effect on this version.
    Tensor ev = ev_feature(f.ev);
    TAVO_TRY(Tensor histogram, histogram_feature(photo));
    TAVO_TRY(Tensor img, resize_crop_and_normalize(photo));
    EditModelInput input{EditModelKind::ColourEditModelV3, {}, {}};
    input.tensors = moved_tensors(NamedTensor{"image", std::move(img)},
                                  NamedTensor{"ycbcr_histogram", std::move(histogram)},
                                  NamedTensor{"ev", std::move(ev)});
    input.source = std::move(photo);
    return input;
}

namespace {

// Bins are finer around 0. The length of a table has to equal the kHeadSizes entry of the slots
// decoded with it, because adjacent_pair indexes the centres without a bounds check.
constexpr std::array<std::int64_t, 15> kSliderBins = {-100, -80, -60, -40, -30, -20, -10, 0,
                                                      10,   20,  30,  40,  60,  80,  100};
// There is no bin at 0; an exposure of 0 comes from averaging -0.1 and 0.1.
constexpr std::array<float, 19> kExposureBins = {-5.0f, -3.0f, -2.0f, -1.5f, -1.0f, -0.5f, -0.3f,
                                                 -0.1f, 0.1f,  0.3f,  0.5f,  0.7f,  0.9f,  1.4f,
                                                 1.9f,  2.4f,  2.9f,  3.9f,  4.9f};
constexpr std::array<std::int64_t, 27> kTintBins = {-150, -120, -90, -60, -50, -40, -35, -30, -25,
                                                    -20,  -15,  -10, -5,  0,   5,   10,  15,  20,
                                                    25,   30,   35,  40,  50,  60,  90,  120, 150};
// Computed at compile time: 21 centres from 2000 to 7000 in steps of 250, then 10 from 7500 to
// 12000 in steps of 500.
constexpr std::array<std::int64_t, 31> kTemperatureBins = [] {
    std::array<std::int64_t, 31> bins{};
    for (std::size_t i = 0; i < 21; ++i) bins[i] = 2000 + 250 * static_cast<std::int64_t>(i);
    for (std::size_t i = 0; i < 10; ++i) bins[21 + i] = 7500 + 500 * static_cast<std::int64_t>(i);
    return bins;
}();

// Element counts of the eight heads, by slot.
constexpr std::array<std::size_t, 8> kHeadSizes = {15, 15, 15, 19, 27, 15, 31, 15};

// The top two when they are adjacent and within 0.1; otherwise only the top.
template <typename T>
std::optional<std::pair<T, T>> adjacent_pair(std::span<const float> p, std::span<const T> centres,
                                             T& top) {
    auto best = max_values(p);
    if (!best.ok()) {  // a one-bin head has nothing to average with
        top = centres.empty() ? T{} : centres[0];
        return std::nullopt;
    }
    // Set before the pair test, so the caller has its fallback when no pair is returned.
    top = centres[best->first_index];
    // The indices are unsigned, so the smaller is taken from the larger to keep the difference
    // from wrapping.
    const auto gap = best->first_index > best->second_index
                         ? best->first_index - best->second_index
                         : best->second_index - best->first_index;
    // With 0.45 on -10 and 0.40 on 0 the pair is returned and decodes to -5. The adjacency test
    // keeps two distant peaks, such as -100 and 100, from averaging to a 0 that neither supports.
    if (best->first - best->second <= 0.1f && gap == 1) {
        return std::pair{centres[best->first_index], centres[best->second_index]};
    }
    return std::nullopt;
}

}  // namespace

base::Result<TopTwo> max_values(std::span<const float> values) {
    if (values.size() < 2) return base::Error("max_values not implemented for < 2 values");
    TopTwo t;
    // The strict comparison leaves index 0 in first place on a tie.
    if (values[1] > values[0]) {
        t = {1, values[1], 0, values[0]};
    } else {
        t = {0, values[0], 1, values[1]};
    }
    for (std::size_t k = 2; k < values.size(); ++k) {
        const float x = values[k];
        // The old best moves down to second before it is overwritten. For {0.2, 0.5, 0.4} the
        // start is 0.5 then 0.2, and 0.4 replaces just the second.
        if (x > t.first) {
            t.second_index = t.first_index;
            t.second = t.first;
            t.first_index = k;
            t.first = x;
        } else if (x > t.second) {
            t.second_index = k;
            t.second = x;
        }
    }
    return t;
}

std::int64_t decode_bins(std::span<const float> probabilities,
                         std::span<const std::int64_t> centres) {
    std::int64_t top = 0;
    if (auto pair = adjacent_pair(probabilities, centres, top)) {
        // -10 and -5 add up to -15 and give -7, not -8.
        return (pair->first + pair->second) / 2;  // truncates toward zero
    }
    return top;
}

float decode_bins(std::span<const float> probabilities, std::span<const float> centres) {
    float top = 0;
    if (auto pair = adjacent_pair(probabilities, centres, top)) {
        return (pair->first + pair->second) * 0.5f;
    }
    return top;
}

EditInferenceOutput decode_colour_output(EditModelOutputs outputs) {
    // Has to run before decoding, because the 0.1 closeness limit in adjacent_pair is meant for
    // probabilities, not raw scores.
    for (auto& head : outputs.slots) softmax_in_place(std::span<float>(head));
    const auto& s = outputs.slots;
    EditInferenceOutput out;
    // The slot numbers follow the network's head order, which differs from the field order of
    // EditInferenceOutput; each slot must be paired with the table of its own size.
    out.blacks = decode_bins(s[0], std::span<const std::int64_t>(kSliderBins));
    out.whites = decode_bins(s[1], std::span<const std::int64_t>(kSliderBins));
    out.contrast = decode_bins(s[2], std::span<const std::int64_t>(kSliderBins));
    out.exposure = decode_bins(s[3], std::span<const float>(kExposureBins));
    out.tint = decode_bins(s[4], std::span<const std::int64_t>(kTintBins));
    out.shadows = decode_bins(s[5], std::span<const std::int64_t>(kSliderBins));
    out.color_temp = decode_bins(s[6], std::span<const std::int64_t>(kTemperatureBins));
    out.highlights = decode_bins(s[7], std::span<const std::int64_t>(kSliderBins));
    return out;
}

base::Result<EditModelOutputs> ColourEditModel::run(EditSessionSet& sessions,
                                                    EditModelInput input) const {
    base::log::Span span("run");
    // V1 and V2 both take five tensors, so the input count check in run_session_positional could
    // not tell a mix-up between them.
    if (input.kind != kind()) {
        return base::Error::format("Invalid input type for {}", name());
    }
    std::vector<Tensor> tensors;
    tensors.reserve(input.tensors.size());
    for (auto& t : input.tensors) tensors.push_back(std::move(t.tensor));
    TAVO_TRY(std::vector<Ort::Value> values, run_session_positional(sessions.main, tensors));
    EditModelOutputs out;
    for (std::size_t i = 0; i < kHeadSizes.size(); ++i) {
        TAVO_TRY(std::vector<float> head, float_output(values, i));
        // Compares element counts, so shapes [15] and [1, 15] both pass. Decoding relies on this
        // check to stay inside the bin tables.
        if (head.size() != kHeadSizes[i]) {
            return base::Error::format("cannot reshape output {} of {} values into a vector of {}",
                                       i, head.size(), kHeadSizes[i]);
        }
        out.slots[i] = std::move(head);
    }
    return out;
}

}  // namespace tavo::ml
