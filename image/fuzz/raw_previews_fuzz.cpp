// Fuzz target: any bytes as a camera RAW file whose preview and development the engine
// serves: the embedded preview and its size, whether it can stand in for the RAW data, the
// development at full size, and the bytes read as each kind of embedded preview. Each ends
// with a value or an error, and what is made is a JPEG.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/fuzz/scratch_dir.hpp"
#include "image/raw_preview.hpp"
#include "image/raw_render.hpp"

namespace {

void must_be_jpeg(const tavo::base::Result<std::vector<std::uint8_t>>& made) {
    if (!made.ok()) return;
    if (made->size() < 4 || (*made)[0] != 0xFF || (*made)[1] != 0xD8) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::image;
    const auto path = tavo::base::fuzz::scratch_dir() / "IMG_0001.DNG";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    (void)has_large_jpeg_preview(path);
    (void)raw_size_for_downscale(path);
    (void)downscaled_target_size(2.0F, path);
    must_be_jpeg(load_embedded_jpeg_from_raw(path));
    must_be_jpeg(render_raw(path));

    const std::vector<std::uint8_t> bytes(data, data + size);
    using Kind = PreviewFormat::Kind;
    for (const auto kind : {Kind::Bitmap, Kind::Heif, Kind::Unknown}) {
        PreviewFormat format;
        format.kind = kind;
        format.width = static_cast<std::uint16_t>(size > 0 ? data[0] : 0);
        format.height = static_cast<std::uint16_t>(size > 1 ? data[1] : 0);
        must_be_jpeg(preview_to_jpeg({bytes, format}, path));
    }
    return 0;
}
