// Fuzz target: any bytes as the JPEG of a photo that the segmentation stage decodes at a
// reduced scale. It must end with an image or an error, never a crash or an abort, and an
// image holds exactly its width x height RGB pixels at the scale its header asks for. The
// pass's shared whole-photo decode, into memory an earlier decode gave back, gives the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/duplicates/segmentation.hpp"
#include "engine/duplicates/shared_decodes.hpp"
#include "jaypeg/decompressor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::duplicates;
    const std::span<const std::uint8_t> bytes(data, size);
    tavo::jaypeg::Decompressor probe;
    const auto header = probe.read_header(bytes);
    if (header) {
        // Decodes of more than a few megapixels are real work of up to gigabytes: more than
        // the fuzzer's memory allows for one input. Frames above the pixel budget are
        // refused before any allocation, so those are always tried.
        const std::uint32_t scale = segmentation_scale_denominator(header->width, header->height);
        const std::uint64_t decoded = (std::uint64_t{header->width} / scale + 1) *
                                      (std::uint64_t{header->height} / scale + 1);
        if (tavo::jaypeg::within_pixel_budget(header->width, header->height) &&
            decoded > 4'000'000) {
            return 0;
        }
    }
    const auto image = decode_for_segmentation(bytes);
    const auto whole = decode_whole_photo(bytes);
    if (whole.ok() != image.ok() || (image.ok() && **whole != *image)) std::abort();
    if (!image.ok()) return 0;
    if (!header) std::abort();  // decoded what has no header
    const std::uint32_t scale = segmentation_scale_denominator(header->width, header->height);
    const auto expected = [scale](std::uint32_t side) { return (side + scale - 1) / scale; };
    if (image->width != expected(header->width) || image->height != expected(header->height) ||
        image->pixels.size() != std::size_t{image->width} * image->height * 3) {
        std::abort();
    }
    return 0;
}
