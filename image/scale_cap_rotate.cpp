/*
 * Runs one photo through decode, shrink, turn and encode in a single blocking call, handing the
 * pixel buffer along by move. The shrink comes before the turn, so the turn has fewer pixels to
 * move. That order can't break the cap, since exchanging width and height leaves the longer side
 * the same.
 */
#include "image/scale_cap_rotate.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "image/resize.hpp"
#include "image/rotation.hpp"
#include "jaypeg/compressor.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::image {
namespace {

// A side scaled by cap / longer in single precision, rounded half away from zero, at least 1.
std::uint32_t capped_side(std::uint32_t side, std::uint32_t longer, std::uint32_t cap) {
    // For 2000 x 1500 and a cap of 1920 the factor is 0.96, giving 1920 x 1440. For 3000 x 1 and a
    // cap of 1000 the short side would round to 0, so it is raised to 1.
    const float scaled =
        static_cast<float>(cap) / static_cast<float>(longer) * static_cast<float>(side);
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(scaled)));
}

}  // namespace

base::Result<std::vector<std::uint8_t>> scale_cap_rotate(std::span<const std::uint8_t> jpeg,
                                                         std::uint32_t denom, std::uint32_t cap,
                                                         int orientation, std::uint8_t quality) {
    base::log::Span span("scale_cap_rotate");
    jaypeg::Decompressor decompressor;
    auto decoded = decompressor.decompress(jpeg, denom, false);
    if (!decoded.ok()) return decoded.error().to_error().context("Failed to DCT-scale JPEG");
    const std::uint64_t need = std::uint64_t{decoded->width} * decoded->height * 3;
    if (decoded->pixels.size() < need)
        return base::Error("Failed to wrap decoded JPEG as RgbImage");
    Rgb8Image image{decoded->width, decoded->height, std::move(decoded->pixels)};

    const std::uint32_t longer = std::max(image.width, image.height);
    // A cap of 0 means no cap, and an image already within the cap is not enlarged.
    if (longer > cap && cap > 0) {
        TAVO_TRY(image, resize_cpu(image, capped_side(image.width, longer, cap),
                                   capped_side(image.height, longer, cap), ResizeFilter::Triangle));
    }
    image = correct_rotation(std::move(image), orientation == 0 ? 1 : orientation);

    jaypeg::PixelImage input{std::move(image.pixels), std::nullopt, image.width, image.height, 3};
    jaypeg::Compressor compressor;
    auto encoded = compressor.compress(input, quality);
    if (!encoded.ok())
        return encoded.error().to_error().context("Failed to encode JPEG in scale_cap_rotate");
    return std::move(*encoded);
}

}  // namespace tavo::image
