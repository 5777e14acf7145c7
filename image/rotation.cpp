/*
 * Turns decoded pixels upright in memory, and wraps that step between a JPEG decode and a JPEG
 * encode for the two entry points. Orientations 2 to 4 keep the dimensions and swap pixels in
 * place, while 5 to 8 exchange width and height and so fill a second buffer. The pixel buffer is
 * moved from step to step rather than copied. The helpers index without bounds checks: they rely
 * on correct_rotation having first brought the buffer to at least width * height * 3 bytes.
 */
#include "image/rotation.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "jaypeg/compressor.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::image {
namespace {

constexpr std::size_t kPx = 3;

void swap_pixels(std::uint8_t* a, std::uint8_t* b) {
    std::swap(a[0], b[0]);
    std::swap(a[1], b[1]);
    std::swap(a[2], b[2]);
}

// Stops at half the width, since going on would swap each pair back. In a row of 5, pixels 0 and
// 4, then 1 and 3 trade places and pixel 2 stays.
void mirror_row(std::uint8_t* row, std::uint32_t width) {
    for (std::uint32_t x = 0; x < width / 2; ++x) {
        swap_pixels(row + x * kPx, row + (width - 1 - x) * kPx);
    }
}

void mirror_left_right(Rgb8Image& img) {
    for (std::uint32_t y = 0; y < img.height; ++y) {
        mirror_row(img.pixels.data() + std::size_t{y} * img.width * kPx, img.width);
    }
}

void mirror_top_bottom(Rgb8Image& img) {
    const std::size_t row = std::size_t{img.width} * kPx;
    // For 3 rows only 0 and 2 are exchanged. The two ranges given to swap_ranges must not overlap,
    // which holds because y stays below height - 1 - y.
    for (std::uint32_t y = 0; y < img.height / 2; ++y) {
        std::swap_ranges(img.pixels.begin() + y * row, img.pixels.begin() + (y + 1) * row,
                         img.pixels.begin() + (img.height - 1 - y) * row);
    }
}

// Swaps each pixel of the upper half with its point reflection in the lower half, which does both
// mirrorings in one pass.
void rotate_180(Rgb8Image& img) {
    const std::size_t row = std::size_t{img.width} * kPx;
    std::uint8_t* p = img.pixels.data();
    for (std::uint32_t y = 0; y < img.height / 2; ++y) {
        std::uint8_t* top = p + y * row;
        std::uint8_t* bottom = p + (img.height - 1 - y) * row;
        for (std::uint32_t x = 0; x < img.width; ++x) {
            swap_pixels(top + x * kPx, bottom + (img.width - 1 - x) * kPx);
        }
    }
    // With an odd height the middle row has no partner: of 3 rows the loop pairs 0 with 2, and row
    // 1 still has to be reversed within itself.
    if (img.height % 2 == 1) mirror_row(p + (img.height / 2) * row, img.width);
}

// Orientations 5..8: each source pixel (x, y) goes to `dest(x, y)` of an H x W image.
template <typename Dest>
Rgb8Image transpose_into(const Rgb8Image& img, Dest dest) {
    const std::uint32_t w = img.width, h = img.height;
    Rgb8Image out{h, w, std::vector<std::uint8_t>(std::size_t{w} * h * kPx, 0)};
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* src = img.pixels.data() + std::size_t{y} * w * kPx;
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto [dx, dy] = dest(x, y);
            // An output row is h pixels wide, hence dy * h. For a 4 x 3 source under orientation
            // 6, pixel (3, 0) goes to (2, 3), which starts at byte (3 * 3 + 2) * 3 = 33 of 36.
            std::uint8_t* d = out.pixels.data() + (std::size_t{dy} * h + dx) * kPx;
            d[0] = src[x * kPx];
            d[1] = src[x * kPx + 1];
            d[2] = src[x * kPx + 2];
        }
    }
    return out;
}

}  // namespace

Rgb8Image correct_rotation(Rgb8Image image, int orientation) {
    base::log::Span span("correct_rotation");
    const std::size_t need = std::size_t{image.width} * image.height * kPx;
    // Has to come before the switch, as every case below but the default indexes by width and
    // height alone. A longer buffer keeps its length.
    if (image.pixels.size() < need) image.pixels.resize(need, 0);
    const std::uint32_t w = image.width, h = image.height;
    using P = std::pair<std::uint32_t, std::uint32_t>;
    switch (orientation) {
        case 2:
            mirror_left_right(image);
            return image;
        case 3:
            rotate_180(image);
            return image;
        case 4:
            mirror_top_bottom(image);
            return image;
        case 5:
            return transpose_into(image, [](std::uint32_t x, std::uint32_t y) { return P{y, x}; });
        // A quarter turn clockwise: the bottom left pixel (0, h - 1) lands at (0, 0). Orientation
        // 8 is the opposite turn, bringing the top right pixel there.
        case 6:
            return transpose_into(
                image, [h](std::uint32_t x, std::uint32_t y) { return P{h - 1 - y, x}; });
        case 7:
            return transpose_into(image, [w, h](std::uint32_t x, std::uint32_t y) {
                return P{h - 1 - y, w - 1 - x};
            });
        case 8:
            return transpose_into(
                image, [w](std::uint32_t x, std::uint32_t y) { return P{y, w - 1 - x}; });
        default:
            return image;
    }
}

namespace {

// Full decode to RGB with the size invariant checked.
base::Result<Rgb8Image> decode_rgb(const std::vector<std::uint8_t>& jpeg, std::uint32_t denom,
                                   const char* short_message) {
    jaypeg::Decompressor decompressor;
    TAVO_TRY(jaypeg::PixelImage decoded, decompressor.decompress(jpeg, denom, false).into_result());
    const std::uint64_t need = std::uint64_t{decoded.width} * decoded.height * kPx;
    if (decoded.pixels.size() < need) return base::Error(short_message);
    return Rgb8Image{decoded.width, decoded.height, std::move(decoded.pixels)};
}

base::Result<std::vector<std::uint8_t>> encode_rgb(Rgb8Image image, std::uint8_t quality) {
    jaypeg::PixelImage input{std::move(image.pixels), std::nullopt, image.width, image.height, 3};
    jaypeg::Compressor compressor;
    return compressor.compress(input, quality).into_result();
}

}  // namespace

base::Result<std::vector<std::uint8_t>> rotate_jpeg_blocking(std::vector<std::uint8_t> jpeg,
                                                             int orientation) {
    if (orientation == 1) return jpeg;
    // The lambda gives TAVO_TRY a function of its own to return from, so decode and encode errors
    // both pass through the one context call below.
    auto rotated = [&]() -> base::Result<std::vector<std::uint8_t>> {
        TAVO_TRY(Rgb8Image image,
                 decode_rgb(jpeg, 1, "Failed to create RGB image from decoded JPEG"));
        return encode_rgb(correct_rotation(std::move(image), orientation), 83);
    }();
    return std::move(rotated).context("Failed to rotate JPEG");
}

base::Result<std::vector<std::uint8_t>> scale_rotate_jpeg_blocking(
    const std::vector<std::uint8_t>& jpeg, int orientation, std::uint32_t scale_denom,
    std::uint8_t quality) {
    constexpr const char* kFailed = "Failed to resize JPEG image";
    jaypeg::Decompressor decompressor;
    auto decoded = decompressor.decompress(jpeg, scale_denom, false);
    if (!decoded.ok()) return decoded.error().to_error().context(kFailed);
    const std::uint64_t need = std::uint64_t{decoded->width} * decoded->height * kPx;
    if (decoded->pixels.size() < need) return base::Error(kFailed);
    Rgb8Image image{decoded->width, decoded->height, std::move(decoded->pixels)};
    // Orientation 1 has no shortcut here, because the scale and quality still have to be applied.
    return encode_rgb(correct_rotation(std::move(image), orientation == 0 ? 1 : orientation),
                      quality)
        .context(kFailed);
}

}  // namespace tavo::image
