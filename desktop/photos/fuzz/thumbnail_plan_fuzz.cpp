// Fuzz target: any bytes as the head of a JPEG file, and as the JPEG a thumbnail is shrunk
// from. Every embedded image the plan names lies inside the file (here the bytes, or a file
// said to be half as long), and a shrunk thumbnail never has more than the grid's edge.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "desktop/photos/grid_thumbnail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::span<const std::uint8_t> bytes(data, size);
    for (const std::uint64_t file_size : {std::uint64_t{size}, std::uint64_t{size / 2}}) {
        const JpegThumbnailPlan plan = plan_jpeg_thumbnail(bytes, file_size);
        if (plan.orientation < 1 || plan.orientation > 8) std::abort();
        for (std::size_t i = 0; i < plan.embedded.size(); ++i) {
            const EmbeddedJpegPlace& place = plan.embedded[i];
            if (place.offset >= file_size || place.length > file_size - place.offset) std::abort();
            if (i > 0 && plan.embedded[i - 1].length > place.length) std::abort();
        }
    }
    // The decode is libjpeg's, bounded by the codec's pixel budget; a small edge keeps the
    // run quick.
    if (auto made = shrink_jpeg(bytes, 64, static_cast<std::uint16_t>(size % 9)); made.ok()) {
        if (made->width == 0 || made->height == 0 || std::max(made->width, made->height) > 64)
            std::abort();
    }
    return 0;
}
