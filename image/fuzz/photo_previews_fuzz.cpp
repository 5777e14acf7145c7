// Fuzz target: any bytes as a JPEG or HEIF photo whose small pictures and sizes the catalog
// reads: the EXIF thumbnail with the photo's size and orientation, the capture time, the
// header's size, two faces' crops from one decoded rectangle, a scaled decode and the HEIF
// decode. Each ends with a value or an error; a thumbnail is cut out of the file, so it is
// never larger than the file, and its orientation is 0 or 1 to 8; a face crop is a square.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <vector>

#include "base/fuzz/scratch_dir.hpp"
#include "data/asset.hpp"
#include "image/exif_thumbnail.hpp"
#include "image/heif_decode_linux.hpp"
#include "image/util.hpp"

// Face crops are tried on photos up to this size, which keeps a run fast.
constexpr std::uint64_t kMaxCropPixels = std::uint64_t{1} << 22;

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
    if (const auto photo = image::jpeg_size(bytes);
        photo.ok() && std::uint64_t{photo->width} * photo->height <= kMaxCropPixels) {
        // Two faces side by side, cut from one decode of their rows: each crop is its square.
        const std::vector<image::FaceBox> faces = {{0.1f, 0.3f, 0.2f, 0.5f},
                                                   {0.6f, 0.8f, 0.25f, 0.55f}};
        if (const auto rect = image::shared_face_rect(*photo, 6, faces)) {
            if (auto region = image::decode_jpeg_rect(bytes, *rect); region.ok()) {
                for (const auto& face : faces) {
                    const auto crop = image::crop_face(*region, 6, face);
                    if (crop.width != crop.height ||
                        crop.pixels.size() != std::size_t{crop.width} * crop.height * 3) {
                        std::abort();
                    }
                }
            }
        }
    }
    (void)image::decode_jpeg_scaled(bytes, 64);
    (void)image::decode_heif_container(bytes);
    return 0;
}
