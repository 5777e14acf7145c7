// Fuzz target: any bytes as a JPEG or HEIF photo whose small pictures and sizes the catalog
// reads: the EXIF thumbnail with the photo's size and orientation, the capture time, the
// header's size, a scaled decode and the HEIF decode. Each ends with a value or an error;
// a thumbnail is cut out of the file, so it is never larger than the file, and its
// orientation is 0 or 1 to 8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>

#include "base/fuzz/scratch_dir.hpp"
#include "data/asset.hpp"
#include "image/exif_thumbnail.hpp"
#include "image/heif_decode_linux.hpp"
#include "image/util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto path = base::fuzz::scratch_dir() / "IMG_0001.JPG";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    data::File entry;
    entry.path = path.string();
    entry.file_type = data::FileType::JPEG;
    if (const auto thumb = image::extract_exif_thumbnail(entry); thumb.ok()) {
        if (thumb->data.size() > size || thumb->orientation > 8) std::abort();
    }
    (void)image::read_jpeg_capture_time(path);
    (void)image::jpeg_size(bytes);
    (void)image::decode_jpeg_scaled(bytes, 64);
    (void)image::decode_heif_container(bytes);
    return 0;
}
