#include "ml/edit/colour.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "image/opencl.hpp"
#include "image/util.hpp"

namespace tavo::ml {
namespace {

using image::Rgb8Image;

constexpr std::uint32_t kResized = 400;
constexpr std::uint32_t kSide = 320;
constexpr std::array<float, 3> kMean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kDeviation = {0.229f, 0.224f, 0.225f};
constexpr std::uint32_t kHistogramLimit = 1000;

Tensor scalar(float value) { return Tensor{{1, 1}, {value}}; }

Tensor ev_feature(float ev) { return scalar((ev + 9.47f) / 31.47f); }
Tensor year_feature(std::int32_t year) {
    return scalar((static_cast<float>(year) - 2010.0f) / 40.0f);
}
Tensor timestamp_feature(std::int64_t timestamp) {
    return scalar(static_cast<float>(timestamp - 1'262'257'200) / 1'262'304'000.0f);
}
Tensor white_balance_feature(std::uint32_t wb) { return scalar(static_cast<float>(wb)); }

base::Result<Tensor> histogram_feature(const Rgb8Image& photo) {
    TAVO_TRY(Tensor hist, resize_to_ycbcr(photo));
    return Tensor{{96}, std::move(hist.data)};
}

}  // namespace

const Tensor* EditModelInput::find(std::string_view name) const {
    for (const auto& t : tensors) {
        if (t.name == name) return &t.tensor;
    }
    return nullptr;
}

base::Result<Tensor> resize_crop_and_normalize(const Rgb8Image& photo) {
    base::log::Span span("resize_crop_and_normalize");
    Rgb8Image square;
    {
        TAVO_TRY(Rgb8Image resized, image::opencl_resize_rgb8(photo, kResized, kResized,
                                                              image::ResizeFilter::Triangle));
        square = image::center_crop(resized, 0.8f);
    }
    Tensor tensor{{1, 3, kSide, kSide}, std::vector<float>(std::size_t{3} * kSide * kSide, 0.0f)};
    const std::uint32_t w = std::min(square.width, kSide), h = std::min(square.height, kSide);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* px = square.pixels.data() + (std::size_t{y} * square.width + x) * 3;
            for (std::size_t c = 0; c < 3; ++c) {
                tensor.data[(c * kSide + y) * kSide + x] =
                    (static_cast<float>(px[c]) / 255.0f - kMean[c]) / kDeviation[c];
            }
        }
    }
    return tensor;
}

base::Result<Tensor> resize_to_ycbcr(const Rgb8Image& photo) {
    const Rgb8Image* pixels = &photo;
    Rgb8Image resized;
    if (photo.width > kHistogramLimit || photo.height > kHistogramLimit) {
        const float limit = static_cast<float>(kHistogramLimit);
        std::uint32_t w = kHistogramLimit, h = kHistogramLimit;
        if (photo.width > photo.height) {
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
        float y = 0.299f * r + 0.587f * g + 0.114f * b;
        if (y > 255.0f) y = 255.0f;
        const float cb =
            std::clamp(-0.168736f * r + 128.0f - 0.331264f * g + 0.5f * b, 0.0f, 255.0f);
        const float cr =
            std::clamp(0.5f * r + 128.0f - 0.418688f * g - 0.081312f * b, 0.0f, 255.0f);
        ++y_bins[static_cast<std::uint32_t>(y) / 8];
        ++cr_bins[static_cast<std::uint32_t>(cr) / 8];
        ++cb_bins[static_cast<std::uint32_t>(cb) / 8];
    }
    Tensor out{{3, 32}, std::vector<float>(96, 0.0f)};
    const std::array<const std::array<std::uint64_t, 32>*, 3> rows = {&y_bins, &cr_bins, &cb_bins};
    for (std::size_t row = 0; row < 3; ++row) {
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
    std::vector<std::uint8_t>().swap(jpeg);
    TAVO_TRY(Rgb8Image photo, std::move(decoded));
    EditModelInput input{EditModelKind::ColourEditModelV1, {}, {}};
    Tensor ev = ev_feature(f.ev), year = year_feature(f.year),
           timestamp = timestamp_feature(f.timestamp), wb = white_balance_feature(f.white_balance);
    TAVO_TRY(Tensor img, resize_crop_and_normalize(photo));
    input.tensors = {{"image", std::move(img)},
                     {"ev", std::move(ev)},
                     {"year", std::move(year)},
                     {"timestamp", std::move(timestamp)},
                     {"white_balance", std::move(wb)}};
    input.source = std::move(photo);
    return input;
}

base::Result<EditModelInput> ColourEditModelV2::prepare_input(std::vector<std::uint8_t> jpeg,
                                                              const ColourFeatures& f) const {
    auto decoded = image::decode_jpeg_scaled(jpeg, kHistogramLimit);
    std::vector<std::uint8_t>().swap(jpeg);
    TAVO_TRY(Rgb8Image photo, std::move(decoded));
    Tensor ev = ev_feature(f.ev), year = year_feature(f.year),
           wb = white_balance_feature(f.white_balance);
    TAVO_TRY(Tensor histogram, histogram_feature(photo));
    TAVO_TRY(Tensor img, resize_crop_and_normalize(photo));
    EditModelInput input{EditModelKind::ColourEditModelV2, {}, {}};
    input.tensors = {{"image", std::move(img)},
                     {"histogram", std::move(histogram)},
                     {"white_balance", std::move(wb)},
                     {"ev", std::move(ev)},
                     {"year", std::move(year)}};
    input.source = std::move(photo);
    return input;
}

base::Result<EditModelInput> ColourEditModelV3::prepare_input(std::vector<std::uint8_t> jpeg,
                                                              const ColourFeatures& f) const {
    auto decoded = image::decode_jpeg_scaled(jpeg, kHistogramLimit);
    std::vector<std::uint8_t>().swap(jpeg);
    TAVO_TRY(Rgb8Image photo, std::move(decoded));
    Tensor ev = ev_feature(f.ev);
    TAVO_TRY(Tensor histogram, histogram_feature(photo));
    TAVO_TRY(Tensor img, resize_crop_and_normalize(photo));
    EditModelInput input{EditModelKind::ColourEditModelV3, {}, {}};
    input.tensors = {
        {"image", std::move(img)}, {"histogram", std::move(histogram)}, {"ev", std::move(ev)}};
    input.source = std::move(photo);
    return input;
}

}  // namespace tavo::ml
