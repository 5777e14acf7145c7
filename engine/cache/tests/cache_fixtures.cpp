/*
 * Makes the photos and asset records that the cache tests work on: generated JPEG bytes,
 * optionally with EXIF data, written into a temporary folder and described by matching file
 * entries. Failures throw, so a broken fixture stops the test instead of skewing its result.
 */
#include "engine/cache/tests/cache_fixtures.hpp"

#include <fstream>

#include "exif/tests/exif_builder.hpp"
#include "image/tests/fixtures.hpp"
#include "image/util.hpp"

namespace tavo::engine::cache::testing {

Bytes solid_jpeg(std::uint32_t width, std::uint32_t height, std::uint8_t red, std::uint8_t green,
                 std::uint8_t blue) {
    return image::testing::jpeg_of(image::testing::flat(width, height, red, green, blue));
}

Bytes with_exif(const Bytes& jpeg, std::uint16_t orientation, const Bytes& thumbnail) {
    using exif::testing::TiffBuilder;
    // The orientation goes into the first image directory; an empty thumbnail adds no entry at
    // all, so a photo without one can be tested.
    TiffBuilder tiff;
    tiff.short_(TiffBuilder::Ifd::Ifd0, 274, {orientation});
    if (!thumbnail.empty()) tiff.thumbnail(thumbnail);
    return exif::testing::insert_exif_into_jpeg(jpeg, tiff.build());
}

// Replaces an existing file. Folders are not created, so a missing parent folder ends in the
// exception.
void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::pair<std::uint32_t, std::uint32_t> size_of(const Bytes& jpeg) {
    auto size = image::jpeg_size(jpeg);
    if (!size.ok()) throw std::runtime_error(size.error().chain());
    return {size->width, size->height};
}

meta::AssetWithFiles PhotoFolder::asset(const std::string& name, const Bytes& bytes,
                                        data::FileType type) {
    meta::AssetWithFiles out;
    // The id must be set before add_file, which copies it into the file entry.
    out.asset.id = base::Uuid::new_v4();
    out.asset.path = path(name).string();
    add_file(out, name, type, bytes);
    return out;
}

void PhotoFolder::add_file(meta::AssetWithFiles& asset, const std::string& name,
                           data::FileType type, const std::optional<Bytes>& bytes,
                           std::optional<base::Uuid> style) {
    // Without bytes the entry is still added, which gives an asset whose file is missing on disk.
    if (bytes) write_file(path(name), *bytes);
    data::File file;
    file.id = base::Uuid::new_v4();
    file.asset_id = asset.asset.id;
    file.path = path(name).string();
    file.file_type = type;
    file.style_id = style;
    asset.files.push_back(std::move(file));
}

}  // namespace tavo::engine::cache::testing
