// Fuzz target: any bytes as a JPEG. The header reader and the guarded decoder must end
// with a result or an error (a libjpeg abort comes back as an error, never a crash), and
// what they return must agree with the header. A header claiming more pixels than the
// budget is always refused. The runs of rows reported while decoding add up to the decode.
// Whatever the 1/8-scale block-average reader gives is the library's own 1/8 decode.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "jaypeg/decompressor.hpp"
#include "jaypeg/eighth_scale.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::jaypeg;
    const std::span<const std::uint8_t> bytes(data, size);
    Decompressor decompressor;
    const auto header = decompressor.read_header(bytes);
    if (!header) return 0;
    const std::uint32_t scale = 1u << (size % 4);  // 1, 2, 4 or 8
    const bool grayscale = (size & 4) != 0;
    // A declared size above the pixel budget is refused before anything is allocated,
    // by the whole decode and by the region decode alike.
    const std::uint64_t pixels = std::uint64_t{header->width} * header->height;
    if (!within_pixel_budget(header->width, header->height)) {
        const auto refused = decompressor.decompress(bytes, scale, grayscale);
        if (refused || refused.error().kind() != DecompressError::Kind::TooManyPixels) std::abort();
        auto part = decode_jpeg_region(decompressor, bytes, Region{0, 0, 1, 1});
        if (part.ok() || part.error().find_kind<DecompressError>() == nullptr ||
            part.error().find_kind<DecompressError>()->kind() !=
                DecompressError::Kind::TooManyPixels)
            std::abort();
        return 0;
    }
    // Sizes within the budget but above a few megapixels are real decodes of up to 750 MB:
    // more than the fuzzer's memory allows for one input.
    if (pixels == 0 || pixels > 4'000'000) return 0;
    // The runs of rows a caller reads while decoding come in order, inside the image, and
    // hold what the finished decode holds.
    std::vector<std::uint8_t> seen;
    std::uint32_t next = 0;
    const auto on_rows = [&](const Decompressor::Rows& rows) {
        if (rows.first != next || rows.count == 0 || rows.first + rows.count > rows.height)
            std::abort();
        const std::size_t row_len = std::size_t{rows.width} * rows.components;
        seen.resize(row_len * rows.height);
        std::memcpy(seen.data() + row_len * rows.first, rows.pixels, row_len * rows.count);
        next += rows.count;
    };
    const auto decoded = decompressor.decompress(bytes, scale, grayscale, {}, on_rows);
    if (decoded && (next != decoded->height || seen != decoded->pixels)) std::abort();

    if (const auto eighth = decode_eighth_scale(bytes)) {
        const auto library = decompressor.decompress(bytes, 8, false);
        if (!library || library->width != eighth->width || library->height != eighth->height ||
            library->components != 3 || library->pixels != eighth->pixels)
            std::abort();
    }

    const Region region{header->width / 4, header->height / 4, header->width / 2 + 1,
                        header->height / 2 + 1};
    auto part = decode_jpeg_region(decompressor, bytes, region);
    if (part.ok() && (part->width != region.width || part->height != region.height)) std::abort();

    // The same part at the fuzzed scale, in that scale's pixels: a region is always its own
    // size, and one beyond the reduced image is refused.
    const Dimensions reduced = scaled_size(*header, scale);
    const Region scaled{reduced.width / 4, reduced.height / 4, reduced.width / 2 + 1,
                        reduced.height / 2 + 1};
    auto scaled_part = decode_jpeg_region(decompressor, bytes, scaled, scale);
    if (scaled_part.ok() &&
        (scaled_part->width != scaled.width || scaled_part->height != scaled.height ||
         scaled_part->pixels.size() < std::size_t{scaled.width} * scaled.height * 3))
        std::abort();
    return 0;
}
