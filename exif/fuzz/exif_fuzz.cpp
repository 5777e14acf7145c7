// Fuzz target: any bytes as a file carrying EXIF (bare TIFF, JPEG, PNG, WebP, HEIF), read
// both through the reader interface and from memory, then every field reader the catalog
// uses: capture time, orientation, GPS, the text, short and rational fields and the IFD1
// thumbnail range. The same bytes also go to the date reader as text, since a date field
// is any text a camera wrote.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "exif/exif.hpp"
#include "exif/exif_fields.hpp"
#include "exif/io.hpp"

namespace {

using namespace tavo::exif;
using namespace tavo::exif::exif_tag;

void read_fields(const ExifData& exif) {
    (void)exif_capture_time(exif);
    (void)exif_orientation(exif);
    (void)exif_gps_coordinate(exif, kGpsLatitude, kGpsLatitudeRef);
    (void)exif_gps_coordinate(exif, kGpsLongitude, kGpsLongitudeRef);
    (void)exif_ascii_field(exif, kModel, ExifGroup::Tiff);
    (void)exif_ascii_field(exif, kLensModel, ExifGroup::Exif);
    (void)exif_short_field(exif, kPhotographicSensitivity, ExifGroup::Exif);
    (void)exif_rational_field(exif, kExposureTime, ExifGroup::Exif);
    (void)exif_rational_field(exif, kFocalLength, ExifGroup::Exif);

    // The IFD1 thumbnail: any range the fields name is either held whole or refused.
    const auto* offset = exif.get(kJpegInterchangeFormat, ExifGroup::Tiff, 1);
    const auto* length = exif.get(kJpegInterchangeFormatLength, ExifGroup::Tiff, 1);
    if (offset != nullptr && length != nullptr) {
        const auto begin = offset->value.first_uint();
        const auto count = length->value.first_uint();
        if (begin && count) {
            const std::uint64_t end = std::uint64_t{*begin} + *count;
            const auto thumb = exif.tiff.slice(*begin, end);
            if (thumb && (end > exif.tiff.size() || thumb->size() != *count)) std::abort();
        }
    }
    if (exif.tiff.size() > 0) {
        const auto whole = exif.tiff.slice(0, exif.tiff.size());
        if (whole && whole->size() != exif.tiff.size()) std::abort();
        if (exif.tiff.slice(0, exif.tiff.size() + 1)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    MemoryReader reader(bytes);
    auto streamed = read_exif_from_container(reader);
    if (streamed.ok()) read_fields(*streamed);

    auto buffered = read_exif_from_buffer(bytes);
    if (buffered.ok()) read_fields(*buffered);

    auto raw = parse_tiff_with_sub_ifds(bytes);
    if (raw.ok()) read_fields(*raw);

    if (size <= 64) {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        (void)parse_exif_date_time(text);
        (void)utf8_lossy(text);
    }
    return 0;
}
