#include "heif/heif.hpp"

#include <limits>

#include "base/log.hpp"
#include "crthree/exif.hpp"
#include "crthree/exif_fields.hpp"
#include "crthree/io.hpp"

namespace tavo::heif {

namespace {

constexpr const char* kTarget = "tavo_ai_heif";

bool in_u32_range(const std::optional<std::int64_t>& v) {
    return v && *v >= 0 &&
           *v <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
}

}  // namespace

base::Result<PixelSize> pixel_size_from_properties(const std::optional<ImageProperties>& props) {
    if (!props) return base::Error("CGImageSourceCopyPropertiesAtIndex returned null");
    if (!in_u32_range(props->pixel_width)) return base::Error("HEIF properties missing PixelWidth");
    if (!in_u32_range(props->pixel_height)) {
        return base::Error("HEIF properties missing PixelHeight");
    }
    return PixelSize{static_cast<std::uint32_t>(*props->pixel_width),
                     static_cast<std::uint32_t>(*props->pixel_height)};
}

base::Result<PixelSize> heif_pixel_size(const ImageSource& source) {
    return pixel_size_from_properties(source.copy_properties());
}

base::Result<HeifJpeg> heif_file_to_jpeg(const std::string& path, std::uint32_t max_pixel_size) {
    TAVO_TRY(auto source, ImageSource::from_file(path));
    TAVO_TRY(auto size, heif_pixel_size(source));
    auto image = source.create_image();
    if (!image) return base::Error("CGImageSourceCreateImageAtIndex returned null");
    TAVO_TRY(auto jpeg, encode_jpeg(*image, max_pixel_size));
    const auto reported = limit_pixel_size(size.width, size.height, max_pixel_size);
    return HeifJpeg{std::move(jpeg), reported.width, reported.height};
}

std::uint32_t read_exif_orientation(const std::string& path) {
    auto reader = crthree::BufferedFileReader::open(path);
    if (!reader.ok()) {
        TAVO_WARN(kTarget, "Couldn't open {} to read its orientation: {}", path,
                  reader.error().message());
        return 1;
    }
    auto exif = crthree::read_exif_from_container(*reader);
    if (!exif.ok()) return 1;
    const auto* field = exif->get(crthree::exif_tag::kOrientation, crthree::ExifGroup::Tiff, 0);
    if (field == nullptr) return 1;
    const auto value = field->value.first_uint();  // Byte, Short or Long only
    if (!value) return 1;
    if (*value < 1 || *value > 8) {
        TAVO_WARN(kTarget, "Unknown EXIF orientation {}, defaulting to None", *value);
        return 1;
    }
    return *value;
}

base::Result<HeifThumbnail> read_heif_thumbnail(const std::string& path) {
    TAVO_TRY(auto source, ImageSource::from_file(path));
    const std::uint32_t orientation = read_exif_orientation(path);
    TAVO_TRY(auto size, heif_pixel_size(source));
    auto thumb = source.create_thumbnail(kThumbnailMaxPixelSize);
    if (!thumb) return base::Error("CGImageSourceCreateThumbnailAtIndex returned null");
    TAVO_TRY(auto jpeg, encode_jpeg(*thumb, std::nullopt));
    return HeifThumbnail{std::move(jpeg), size.width, size.height, orientation};
}

}  // namespace tavo::heif
