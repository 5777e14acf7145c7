#pragma once
// Test fixtures: temporary folders and environment, file times, and small photo headers
// of each container the probe recognises.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "exif/tests/exif_builder.hpp"

#include "base/tests/temp_dir.hpp"

namespace tavo::desktop::testing {

using Bytes = exif::testing::Bytes;

using TempDir = ::tavo::base::testing::TempDir;

// Sets (or, with none, unsets) an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
void write_file(const std::filesystem::path& path, const Bytes& bytes);
std::string read_file(const std::filesystem::path& path);
// Sets the modification time.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds = 0);
// Names in a folder, sorted.
std::vector<std::string> list_names(const std::filesystem::path& folder);

// An XMP sidecar holding only xmp:Rating and xmp:Label, each written as given.
std::string rated_sidecar(std::string_view rating, std::string_view label);

// Photo bytes.
struct ExifFacts {
    std::string make = "Canon";
    std::string model = "EOS R5";
    std::string lens = "RF50mm F1.2 L USM";
    std::string date_time = "2024:06:10 14:30:05";
    std::string subsec = "25";
    std::uint32_t iso = 800;
    std::pair<std::uint32_t, std::uint32_t> exposure{1, 250};
    std::pair<std::int32_t, std::int32_t> f_number{28, 10};
    std::pair<std::uint32_t, std::uint32_t> focal{853, 10};
    std::uint16_t orientation = 6;
    std::uint32_t width = 6000;
    std::uint32_t height = 4000;
};
// The TIFF structure of `facts`: IFD0, the Exif IFD, and an IFD1 thumbnail (a 300-byte
// stand-in, or `thumbnail`; none when that is empty).
exif::testing::TiffBuilder exif_tiff(const ExifFacts& facts);
exif::testing::TiffBuilder exif_tiff(const ExifFacts& facts, const Bytes& thumbnail);
// A JPEG: SOI, the Exif APP1, an SOF0 frame of the given size, SOS and EOI.
Bytes jpeg_file(const ExifFacts& facts, std::uint16_t frame_width = 1600,
                std::uint16_t frame_height = 1067);
Bytes png_file(std::uint32_t width, std::uint32_t height);
// A TIFF-based RAW: the facts, and a SubIFD whose 513/514 name a JPEG stored after the
// structure, `preview_size` bytes long.
Bytes tiff_raw_file(const ExifFacts& facts, std::size_t preview_size);
// tiff_raw_file of the default facts whose preview is a JPEG of a start of image, one scan
// and an end of image: a preview a viewer shows without decoding a frame header.
Bytes raw_with_scan_preview(std::size_t preview_size);
// A CR3: ftyp crx, the preview uuid box with PRVW, moov with CMT1/CMT2/THMB, then mdat.
Bytes cr3_file(const ExifFacts& facts, std::size_t preview_size);

// A real JPEG of four flat quadrants, so that a decoded copy shows which way it is turned.
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};
inline constexpr Rgb kQuadrantTopLeft{220, 30, 30};
inline constexpr Rgb kQuadrantTopRight{30, 200, 40};
inline constexpr Rgb kQuadrantBottomLeft{30, 40, 220};
inline constexpr Rgb kQuadrantBottomRight{235, 235, 235};
Bytes quadrant_jpeg(std::uint32_t width, std::uint32_t height, int quality = 85);

// A camera's JPEG file: SOI, the Exif block of `facts` with `exif_thumbnail` as its IFD1
// thumbnail (none when empty), then `photo`'s own segments and image. With `mpf_preview`,
// a Multi-Picture index names it (as an image of `mpf_kind`, a large thumbnail by default)
// and it is stored after the photo's end, as cameras store their screen previews.
Bytes camera_jpeg_file(const ExifFacts& facts, const Bytes& photo, const Bytes& exif_thumbnail = {},
                       const Bytes& mpf_preview = {}, std::uint32_t mpf_kind = 0x010002);

}  // namespace tavo::desktop::testing
