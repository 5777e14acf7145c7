// Fuzz target: any bytes as the JPEGs of the registration probe and of the capped upload
// preview. Both must end with an outcome or an error, never a crash; a capped preview
// that decodes must respect its cap; a header above the pixel budget is always refused.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bgu/registration_probe.hpp"
#include "image/scale_cap_rotate.hpp"
#include "image/util.hpp"
#include "jaypeg/image_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo;
    const std::span<const std::uint8_t> bytes(data, size);
    auto header = image::jpeg_size(bytes);
    const std::uint32_t cap = 64 + static_cast<std::uint32_t>(size % 512);
    // A declared size above the decoders' pixel budget is refused by every decode.
    if (header.ok() && !jaypeg::within_pixel_budget(header->width, header->height)) {
        if (bgu::registration_probe_decode(bytes, bytes).ok()) std::abort();
        if (image::scale_cap_rotate(bytes, 1u << (size % 4), cap, 0, 70).ok()) std::abort();
        return 0;
    }
    // Sizes within the budget but above a few megapixels only cost the fuzzer memory.
    if (header.ok() && std::uint64_t{header->width} * header->height > 4'000'000) return 0;
    (void)bgu::registration_probe_decode(bytes, bytes);
    auto capped =
        image::scale_cap_rotate(bytes, 1u << (size % 4), cap, static_cast<int>(size % 9), 70);
    if (capped.ok()) {
        auto out = image::jpeg_size(*capped);
        if (!out.ok() || std::max(out->width, out->height) > cap) std::abort();
    }
    return 0;
}
