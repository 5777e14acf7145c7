/*
 * Builds a 24-bit uncompressed BMP in memory from tightly packed RGB samples: a 54-byte header,
 * then the rows from bottom to top. The size checks come before any output, so the narrowing casts
 * to 32 bits lose nothing and the one reservation holds the whole file.
 */
#include <limits>

#include "base/log.hpp"
#include "image/util.hpp"

namespace tavo::image {
namespace {

// Low byte first, as BMP stores its integers, whatever the machine's own byte order.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

base::Result<std::vector<std::uint8_t>> convert_buffer_to_bmp(std::span<const std::uint8_t> pixels,
                                                              std::uint32_t width,
                                                              std::uint32_t height) {
    base::log::Span span("convert_buffer_to_bmp");
    constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

    // Stays at the maximum when width * height * 3 would overflow 64 bits, so such dimensions fail
    // the length check instead of wrapping to a small number.
    std::uint64_t expected = kMax64;
    if (width == 0 || height == 0 || std::uint64_t{width} * height <= kMax64 / 3) {
        expected = std::uint64_t{width} * height * 3;
    }
    if (pixels.size() != expected) {
        return base::Error::format("Invalid buffer length: expected {} got {} for {}x{} image",
                                   expected, pixels.size(), width, height);
    }
    const std::uint64_t row_bytes = std::uint64_t{width} * 3;
    // Rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and become 16, while 4
    // pixels take 12 and stay.
    const std::uint64_t padded_row = (row_bytes + 3) / 4 * 4;
    if (row_bytes > kMax32 || padded_row > kMax32 || std::uint64_t{height} * padded_row > kMax32) {
        return base::Error::format("Image dimensions {}x{} are out of range for a BMP file", width,
                                   height);
    }
    const std::uint64_t image_size = std::uint64_t{height} * padded_row;
    // The pixel data alone may fit in 32 bits while the file size with its header does not.
    if (54 + image_size > kMax32) {
        return base::Error("calculated BMP header size larger than 2^32");
    }

    std::vector<std::uint8_t> out;
    out.reserve(54 + image_size);
    out.push_back('B');
    out.push_back('M');
    put_u32(out, static_cast<std::uint32_t>(54 + image_size));
    put_u16(out, 0);
    put_u16(out, 0);
    // Pixel data starts after the 14-byte file header and the 40-byte info header.
    put_u32(out, 54);
    put_u32(out, 40);
    put_u32(out, width);
    // A positive height declares bottom-up rows, which the loop below must match.
    put_u32(out, height);
    put_u16(out, 1);
    put_u16(out, 24);
    put_u32(out, 0);
    put_u32(out, static_cast<std::uint32_t>(image_size));
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    const std::size_t padding = padded_row - row_bytes;
    // Testing before decrementing lets the unsigned index reach row 0 and stop.
    for (std::uint32_t y = height; y-- > 0;) {
        const std::uint8_t* row = pixels.data() + std::size_t{y} * row_bytes;
        for (std::uint32_t x = 0; x < width; ++x) {
            out.push_back(row[x * 3 + 2]);
            out.push_back(row[x * 3 + 1]);
            out.push_back(row[x * 3]);
        }
        out.insert(out.end(), padding, 0);
    }
    return out;
}

}  // namespace tavo::image
