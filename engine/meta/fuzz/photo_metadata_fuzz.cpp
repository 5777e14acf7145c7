// Fuzz target: any bytes as a photo's JPEG file, its HEIF file and its XMP sidecar at
// once, read the way a scan reads a newly found photo: the metadata record, the sort
// fields of each file, and the EXIF rotation. None of these readers fails on bad bytes:
// what does not read stays unset. The same bytes also go to the readers of LibRaw's
// embedded XMP and of XMP rating text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz/scratch_dir.hpp"
#include "data/asset.hpp"
#include "engine/meta/asset_rotation.hpp"
#include "engine/meta/metadata_read.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/meta/sort_fields.hpp"
#include "image/util.hpp"

namespace {

using namespace tavo;

data::File photo_file(const std::filesystem::path& path, data::FileType type,
                      std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    data::File file;
    file.path = path.string();
    file.file_type = type;
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::meta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto dir = base::fuzz::scratch_dir();

    (void)packet_from_bytes(std::span<const std::uint8_t>(data, size));
    if (const auto rating = parse_rating_text(text); !rating.ok()) {
        if (rating.error().message().empty()) std::abort();
    }

    const std::vector<data::File> files = {
        photo_file(dir / "IMG_0001.JPG", data::FileType::JPEG, text),
        photo_file(dir / "IMG_0001.HEIC", data::FileType::HEIF, text),
        photo_file(dir / "IMG_0001.xmp", data::FileType::Sidecar, text),
    };
    data::Asset asset;
    (void)read_metadata_raw(asset, files);
    (void)read_jpeg_sort_fields(asset, files[0]);
    (void)read_heif_sort_fields(asset, files[1]);
    (void)read_sidecar_sort_fields(asset, files[2]);
    if (const auto rotation = read_file_exif_rotation(files[0].path); rotation > 8) std::abort();
    // The size from the header's first bytes, read in small steps, is the size the whole
    // file gives, and none where the whole file gives none.
    const auto whole = image::jpeg_size(std::span<const std::uint8_t>(data, size));
    const auto header = read_jpeg_header_size(files[0].path, 16);
    if (!header.ok()) std::abort();
    if (whole.ok() != header->has_value()) std::abort();
    if (whole.ok() && !(*whole == **header)) std::abort();
    return 0;
}
