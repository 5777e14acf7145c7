/*
 * Turns the path of a HEIF photo into JPEG bytes with a pixel size, an orientation code or an XMP
 * packet. The two JPEG functions share one path: open an ImageSource, take its stored size, get
 * pixels from it, encode them, and stop at the first step that fails. When the source itself
 * fails, its recorded reason is placed under the name of the step. Orientation and XMP don't use
 * the ImageSource; they open the path again with their own readers. Orientation falls back to 1 on
 * failure, while XMP keeps "no packet" apart from an error.
 */
#include "heif/heif.hpp"

#include <libheif/heif.h>

#include <limits>
#include <memory>

#include "base/log.hpp"
#include "exif/exif.hpp"
#include "exif/exif_fields.hpp"
#include "exif/io.hpp"

namespace tavo::heif {

namespace {

constexpr const char* kTarget = "tavo_ai_heif";

// A missing value counts as out of range, so a caller that passes this check may dereference and
// narrow without loss. Zero passes.
bool in_u32_range(const std::optional<std::int64_t>& v) {
    return v && *v >= 0 &&
           *v <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
}

// The step's own error, with the source's reason under it when it gave one.
base::Error step_failed(const ImageSource& source, const char* step) {
    if (source.failure().empty()) return base::Error(step);
    return base::Error(source.failure()).context(step);
}

}  // namespace

// Width is checked first, so it is the one named when both are missing.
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
    auto props = source.copy_properties();
    // Checked here as well as in the shared function, because only the source can add why it has
    // no properties.
    if (!props) return step_failed(source, "CGImageSourceCopyPropertiesAtIndex returned null");
    return pixel_size_from_properties(props);
}

base::Result<HeifJpeg> heif_file_to_jpeg(const std::string& path, std::uint32_t max_pixel_size) {
    TAVO_TRY(auto source, ImageSource::from_file(path));
    // from_file also succeeds for bytes that don't parse as HEIF, so this is the step that reports
    // such a file.
    TAVO_TRY(auto size, heif_pixel_size(source));
    auto image = source.create_image();
    if (!image) return step_failed(source, "CGImageSourceCreateImageAtIndex returned null");
    TAVO_TRY(auto jpeg, encode_jpeg(*image, max_pixel_size));
    // encode_jpeg applies the same limit rule to the decoded frame, so the reported size follows
    // the JPEG's. A stored 4032x3024 with limit 1024 gives 1024x768.
    const auto reported = limit_pixel_size(size.width, size.height, max_pixel_size);
    return HeifJpeg{std::move(jpeg), reported.width, reported.height};
}

std::uint32_t read_exif_orientation(const std::string& path) {
    auto reader = exif::BufferedFileReader::open(path);
    if (!reader.ok()) {
        TAVO_WARN(kTarget, "Couldn't open {} to read its orientation: {}", path,
                  reader.error().message());
        return 1;
    }
    auto exif = exif::read_exif_from_container(*reader);
    // A file without readable EXIF is not logged, unlike one that can't be opened or that holds an
    // unknown code.
    if (!exif.ok()) return 1;
    const auto* field = exif->get(exif::exif_tag::kOrientation, exif::ExifGroup::Tiff, 0);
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
    if (!thumb) return step_failed(source, "CGImageSourceCreateThumbnailAtIndex returned null");
    // No limit is passed because create_thumbnail has already applied it; the size returned below
    // is still the full image's.
    TAVO_TRY(auto jpeg, encode_jpeg(*thumb, std::nullopt));
    return HeifThumbnail{std::move(jpeg), size.width, size.height, orientation};
}

bool is_heif_container(std::span<const std::uint8_t> head) {
    if (head.size() < 12) return false;
    const auto kind = heif_check_filetype(head.data(), static_cast<int>(head.size()));
    // An unsupported brand still counts, since the question is whether this is a HEIF container,
    // not whether it can be decoded.
    return kind == heif_filetype_yes_supported || kind == heif_filetype_yes_unsupported;
}

base::Result<std::optional<std::string>> read_heif_xmp(const std::string& path) {
    base::log::Span span("read_heif_xmp");
    std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(),
                                                                   heif_context_free);
    if (!context) return base::Error::format("Failed to read HEIF file {}: out of memory", path);
    heif_error err = heif_context_read_from_file(context.get(), path.c_str(), nullptr);
    if (err.code != heif_error_Ok)
        return base::Error::format("Failed to read HEIF file {}: {}", path, err.message);
    heif_image_handle* raw_handle = nullptr;
    err = heif_context_get_primary_image_handle(context.get(), &raw_handle);
    if (err.code != heif_error_Ok)
        return base::Error::format("Failed to read HEIF file {}: {}", path, err.message);
    // Declared after the context, so it is destroyed first and the handle is released while its
    // context still exists.
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(
        raw_handle, heif_image_handle_release);

    const int count = heif_image_handle_get_number_of_metadata_blocks(handle.get(), "mime");
    if (count <= 0) return std::optional<std::string>();
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    const int listed =
        heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "mime", ids.data(), count);
    // Fewer ids may be listed than were counted; the unused slots are dropped, and a negative
    // result becomes an empty list.
    ids.resize(static_cast<std::size_t>(std::max(listed, 0)));
    for (heif_item_id id : ids) {
        const char* type = heif_image_handle_get_metadata_content_type(handle.get(), id);
        // Other items can share the "mime" type, so the content type decides. The first match is
        // returned and later ones are not read.
        if (type == nullptr || std::string_view(type) != "application/rdf+xml") continue;
        const std::size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
        std::string text(size, '\0');
        err = heif_image_handle_get_metadata(handle.get(), id, text.data());
        if (err.code != heif_error_Ok)
            return base::Error::format("Failed to read XMP of HEIF file {}: {}", path, err.message);
        // Writers may end the packet with NUL padding.
        while (!text.empty() && text.back() == '\0') text.pop_back();
        // A packet made only of NULs comes back as a present but empty string, which differs from
        // the absent value below.
        return std::optional(std::move(text));
    }
    return std::optional<std::string>();
}

}  // namespace tavo::heif
