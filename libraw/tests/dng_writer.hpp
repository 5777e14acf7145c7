#pragma once
// A minimal DNG writer for tests: IFD0 holds a small 8-bit RGB strip (the DNG thumbnail),
// IFD1 an optional JPEG thumbnail given by JPEGInterchangeFormat and its length (no
// Compression tag), a SubIFD a small 16-bit CFA image, plus EXIF and GPS directories.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavo::libraw::testing {

struct DngLayout {
    bool big_endian = false;
    std::vector<std::uint8_t> jpeg_thumbnail;  // empty: no IFD1
    std::uint32_t jpeg_width = 0;              // ImageWidth/ImageLength of IFD1 when not 0
    std::uint32_t jpeg_height = 0;
    std::uint32_t rgb_width = 160;
    std::uint32_t rgb_height = 120;
    std::uint16_t rgb_bits = 8;  // 8 or 16 bits per sample in the IFD0 strip
    std::uint32_t raw_width = 64;
    std::uint32_t raw_height = 64;
    // The CFA sample at (x, y); empty: a diagonal ramp.
    std::function<std::uint16_t(std::uint32_t x, std::uint32_t y)> raw_sample;
    std::string make = "Tavo";
    std::string model = "Test Camera";
    std::string date_time_original = "2023:08:15 12:00:00";  // empty: none
    std::string body_serial;                                 // empty: none
    std::string lens_model = "Test Lens 50mm";
    bool gps = true;
    char latitude_ref = 'S';
    char longitude_ref = 'W';
    std::uint16_t flash = 16;
    std::uint16_t white_balance = 1;
    std::uint16_t exposure_program = 2;
    std::uint16_t orientation = 1;
};

struct Dng {
    std::vector<std::uint8_t> bytes;
    std::uint64_t rgb_offset = 0;
    std::uint64_t rgb_length = 0;
    std::uint64_t jpeg_offset = 0;
    std::uint64_t jpeg_length = 0;
};

Dng make_dng(const DngLayout& layout);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A fresh folder under the system's temporary folder, removed by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

}  // namespace tavo::libraw::testing
