// Fuzz target: any bytes as a photo the vision tool is pointed at. The first byte picks the
// file's extension (the tool treats TIFF-based RAW files by their extension); the rest is the
// file. Reading its properties and decoding it must end with a result or nothing, a
// decoded picture is never larger than the size asked for, and a JPEG's bytes outside its
// XMP are never more than the file's.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/fuzz/scratch_dir.hpp"
#include "vision-cull/analysis/photo_identity.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/image_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::vision_cull;
    static const bool initialised = [] {
        init_image_libraries();
        return true;
    }();
    (void)initialised;
    if (size == 0) return 0;

    static constexpr std::array<const char*, 10> kExtensions = {"jpg", "heic", "png", "tif", "webp",
                                                                "cr2", "cr3",  "dng", "nef", "arw"};
    const auto path = tavo::base::fuzz::scratch_dir() /
                      (std::string("photo.") + kExtensions[data[0] % kExtensions.size()]);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }

    (void)sniff_source_kind(path);
    if (auto properties = read_image_properties(path)) {
        (void)properties->find(property_keys::kPixelWidth);
        (void)properties->dict(property_keys::kExifDictionary);
    }
    if (const auto outside = jpeg_bytes_outside_xmp(path); outside && *outside > size - 1) {
        std::abort();
    }
    constexpr std::int64_t kLongEdge = 256;
    std::string refusal;
    const auto image = decode_thumbnail(path, kLongEdge, false, true, &refusal);
    if (image && (image->empty() || std::max(image->width(), image->height()) > kLongEdge))
        std::abort();
    return 0;
}
