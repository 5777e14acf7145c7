#pragma once
// The sparse photo header reader: what a photo file's first bytes say without decoding
// it (capture facts, pixel size, GPS position, the place of an embedded JPEG preview).
// Walkers of JPEG segments, of TIFF/EXIF directories (which cover the TIFF-based RAW
// formats too) and of the top-level boxes of CR3 files each add to one `SparseHeader`.
// Everything is bounded by the bytes handed in and by fixed caps; malformed data ends or
// skips a walk and is never reported as an error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exif/exif.hpp"
#include "exif/io.hpp"

namespace tavo::desktop {

struct SparseHeader {
    bool has_capture_time = false;
    std::int64_t capture_ms = 0;         // DateTimeOriginal, the camera's wall clock read as UTC
    std::int64_t capture_subsec_ms = 0;  // SubSecTimeOriginal, 0 to 999
    std::optional<std::string> capture_date_time_text;  // DateTimeOriginal as written, trimmed
    std::optional<double> gps_lat;                      // degrees, negative south
    std::optional<double> gps_lon;                      // degrees, negative west
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::string> lens_model;
    std::optional<std::string> shutter_text;  // "1/250s", "2.0s"
    std::optional<float> exposure_bias;       // EV
    std::optional<std::uint16_t> metering_mode;
    std::optional<std::uint16_t> flash;
    std::optional<std::uint16_t> white_balance;
    std::optional<std::uint16_t> orientation;  // the first one walked
    std::uint32_t width = 0;                   // the largest seen
    std::uint32_t height = 0;
    std::uint32_t iso = 0;
    float f_number = 0;                // rounded to one decimal
    float focal_length = 0;            // rounded to whole millimetres
    std::uint64_t preview_offset = 0;  // in the file; 0 for none
    std::uint64_t preview_length = 0;
};

// The caps of the header walk, tighter than the EXIF reader's own.
exif::TiffLimits sparse_tiff_limits();
inline constexpr std::size_t kMaxGpsEntries = 40;
inline constexpr std::size_t kMaxTextBytes = 64;
inline constexpr std::size_t kMaxCr3TopLevelBoxes = 63;
inline constexpr std::uint64_t kMaxCr3MoovContent = 4ull << 20;
inline constexpr std::size_t kJpegStartSearch = 96;

// Calls `visit(marker, body, body's offset in the buffer)` for each marker segment of a
// buffer that starts with FF D8, up to SOS, EOI or a segment that runs past the buffer.
template <typename Visit>
void for_each_jpeg_segment(std::span<const std::uint8_t> jpeg, Visit&& visit) {
    std::size_t i = 2;
    while (i + 4 <= jpeg.size()) {
        if (jpeg[i] != 0xFF) {
            ++i;
            continue;
        }
        const std::uint8_t marker = jpeg[i + 1];
        if (marker == 0xFF) {  // fill byte before a marker
            ++i;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            i += 2;
            continue;
        }
        const std::size_t length = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
        if (length < 2 || i + 2 + length > jpeg.size()) return;
        visit(marker, jpeg.subspan(i + 4, length - 2), static_cast<std::uint64_t>(i + 4));
        i += 2 + length;
    }
}

// The marker segments of a buffer that starts with FF D8, up to SOS or EOI: the Exif APP1
// block goes to `walk_tiff_ifds`, frame headers raise the pixel size. `base` is where the
// buffer starts in the file.
void walk_jpeg_segments(std::span<const std::uint8_t> jpeg, SparseHeader& header,
                        std::uint64_t base = 0);

// The directories of a buffer that starts with a TIFF header, at `base` in the file: IFD
// chain, Exif IFD, SubIFDs and GPS IFD, at most 15 IFDs of 160 entries each, 8 SubIFDs.
// The largest JPEG thumbnail (513/514) of any IFD becomes the preview.
void walk_tiff_ifds(std::span<const std::uint8_t> tiff, SparseHeader& header,
                    std::uint64_t base = 0);

// The GPS position from the fields of a GPS directory (tags 1 to 4): set only when both
// coordinates were read and are not both 0.
void read_gps_ifd(const std::vector<exif::ExifField>& fields, exif::ExifGroup group,
                  std::uint32_t directory, SparseHeader& header);

// Degrees from three unsigned rationals; a zero denominator counts as 0.
std::optional<double> read_gps_coordinate(const exif::ExifValue& value);

// A text field: at most 64 bytes, bad UTF-8 replaced, white space and NULs trimmed at
// both ends; none when empty.
std::optional<std::string> read_ascii_tag(const exif::ExifValue& value);

// "%Y:%m:%d %H:%M:%S" after trimming, as UTC milliseconds; none otherwise (an all-zero
// date included).
std::optional<std::int64_t> parse_exif_datetime(std::string_view text);
// Up to 3 leading digits as milliseconds ("5" is 500, "12" is 120, "123456" is 123).
std::int64_t parse_subsec_millis(std::string_view text);

// The exposure time as shown: "1/{den/num}s" below a second, else "{:.1f}s".
std::optional<std::string> exposure_time_text(std::uint32_t numerator, std::uint32_t denominator);

// The top-level boxes of a CR3 file (at most 63): the metadata inside `moov` (at most
// 4 MiB: CMT1, CMT2, CMT4 and THMB), the preview `uuid` box and a top-level PRVW. The
// preview JPEG wins over the THMB thumbnail.
void read_cr3_boxes(exif::ByteReader& file, std::uint64_t size, SparseHeader& header);

// The preview JPEG in `data` (the bytes after a PRVW tag or of a THMB box), whose enclosing
// box ends `box_end` bytes after data's start: (start, length) within data, or none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> find_jpeg_in_preview_box(
    std::span<const std::uint8_t> data, std::uint64_t box_end);

}  // namespace tavo::desktop
