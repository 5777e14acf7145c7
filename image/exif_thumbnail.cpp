/*
 * Parses a photo's EXIF block once and answers from the parsed copy, so the thumbnail is a slice
 * of the TIFF bytes that parse kept and the file is not opened again for it. Both public functions
 * go through read_exif, which gives a failed open and a failed parse different context. A missing
 * or unreadable offset or length ends the thumbnail extraction with an error, while an unknown
 * photo size or orientation only leaves that field unset or 0.
 */
#include "image/exif_thumbnail.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "exif/exif.hpp"
#include "exif/exif_fields.hpp"
#include "exif/io.hpp"

namespace tavo::image {

namespace {

namespace tag = exif::exif_tag;
using exif::ExifGroup;

// Opens the file and parses its EXIF block through an 8 KiB buffered reader.
base::Result<exif::ExifData> read_exif(const std::filesystem::path& path,
                                       const std::string& open_failure, const char* parse_failure) {
    auto file = exif::BufferedFileReader::open(path);
    if (!file.ok()) return file.error().to_error().context(open_failure);
    return exif::read_exif_from_container(*file).context(parse_failure);
}

// The size of the photo along one axis: the IFD0 tag, or only when that is missing the
// Exif tag; a field that is not an unsigned integer leaves the size unknown.
std::optional<std::uint32_t> axis(const exif::ExifData& exif, std::uint16_t tiff_tag,
                                  std::uint16_t exif_tag) {
    if (const auto* f = exif.get(tiff_tag, ExifGroup::Tiff, 0)) return f->value.first_uint();
    if (const auto* f = exif.get(exif_tag, ExifGroup::Exif, 0)) return f->value.first_uint();
    return std::nullopt;
}

}  // namespace

base::Result<MiniThumb> extract_exif_thumbnail(const data::File& entry) {
    base::log::Span span("extract_exif_thumbnail");
    const std::filesystem::path path(entry.path);
    TAVO_TRY(const auto exif, read_exif(path, fmt::format("Failed to open {}", entry.path),
                                        "Failed to read EXIF data"));

    // Index 1 selects IFD1, which describes the thumbnail; the size and orientation below are read
    // with index 0, the photo itself.
    const auto* offset_field = exif.get(tag::kJpegInterchangeFormat, ExifGroup::Tiff, 1);
    if (!offset_field) return base::Error("No thumbnail byte offset found");
    const auto offset = offset_field->value.first_uint();
    if (!offset) return base::Error("Failed to parse thumbnail byte offset");
    const auto* length_field = exif.get(tag::kJpegInterchangeFormatLength, ExifGroup::Tiff, 1);
    if (!length_field) return base::Error("No thumbnail byte count found");
    const auto length = length_field->value.first_uint();
    if (!length) return base::Error("Failed to parse thumbnail byte count");

    const auto width = axis(exif, tag::kImageWidth, tag::kPixelXDimension);
    const auto height = axis(exif, tag::kImageLength, tag::kPixelYDimension);
    std::uint32_t orientation = 0;
    if (const auto* f = exif.get(tag::kOrientation, ExifGroup::Tiff, 0)) {
        if (const auto v = f->value.first_uint(); v && *v >= 1 && *v <= 8) orientation = *v;
    }

    // The sum is taken in 64 bits so that it cannot wrap: offset 4294967295 with length 2 ends at
    // 4294967297 and fails the check below.
    const std::uint64_t begin = *offset;
    const std::uint64_t end = begin + *length;
    // A range that ends exactly at the block's size passes, and so does a length of 0.
    if (end > exif.tiff.size()) {
        return base::Error::format("range {}..{} is invalid, buffer is only {} in length", begin,
                                   end, exif.tiff.size());
    }
    const auto bytes = exif.tiff.slice(begin, end);
    // The block's size can cover more than the bytes held in memory, so a range within it may
    // still have nothing to slice.
    if (!bytes)
        return base::Error::format("thumbnail bytes {}..{} were not read with the EXIF block",
                                   begin, end);

    MiniThumb thumb;
    thumb.data.assign(bytes->begin(), bytes->end());
    thumb.mime_type = "image/jpeg";
    // The size is set only when both axes are known; one axis alone is dropped.
    if (width && height) thumb.size = std::pair(*width, *height);
    thumb.orientation = orientation;
    return thumb;
}

base::Result<base::Timestamp> read_jpeg_capture_time(const std::filesystem::path& path) {
    TAVO_TRY(const auto exif, read_exif(path, "could not open jpeg to read capture time",
                                        "could not read exif file"));
    const auto time = exif::exif_capture_time(exif);
    if (!time) return base::Error("could not read exif capture time");
    return *time;
}

}  // namespace tavo::image
