#pragma once
// Test-side JPEG helpers built directly on libjpeg (its own memory destination and
// standard error handling), independent of the codec under test.

#include <cstdint>
#include <optional>
#include <vector>

namespace tavo::jaypeg::testing {

struct EncodeOptions {
    int quality = 90;
    bool full_chroma = false;  // 4:4:4 sampling: every 8x8 block decodes on its own
    // The brightness channel's sampling factors over the colour channels' 1 x 1 (0: the
    // library's 2 x 2, or 1 x 1 with full_chroma).
    int luma_h = 0;
    int luma_v = 0;
    const std::vector<std::uint8_t>* icc = nullptr;
    bool progressive = false;       // the library's standard progressive scan script
    unsigned restart_interval = 0;  // MCUs between restart markers, 0 for none
};

// Encodes with jpeg_mem_dest: the reference output of the library itself.
std::vector<std::uint8_t> libjpeg_encode(const std::vector<std::uint8_t>& pixels,
                                         std::uint32_t width, std::uint32_t height, int components,
                                         const EncodeOptions& options = {});

// R = x, G = y, B = x + y (all mod 256).
std::vector<std::uint8_t> gradient_rgb(std::uint32_t width, std::uint32_t height);
// Deterministic pseudo-random bytes (incompressible pixels, ICC blobs).
std::vector<std::uint8_t> noise(std::size_t count, std::uint32_t seed);

// The colour space libjpeg reports for the file's components (JCS_* value).
int jpeg_color_space_of(const std::vector<std::uint8_t>& jpeg);
// The number of APP2 markers in the file.
int app2_marker_count(const std::vector<std::uint8_t>& jpeg);
// The file with the width and height of its frame header (SOF0 to SOF2) replaced, the
// rest as it was: a file whose header claims any size.
std::vector<std::uint8_t> with_frame_size(std::vector<std::uint8_t> jpeg, std::uint16_t width,
                                          std::uint16_t height);

}  // namespace tavo::jaypeg::testing
