#pragma once
// The photos the edit inference benches infer and their peer: generated 2400 x 1600 DNGs,
// each a scene of its own, and LibRaw's half-size decode of one, in the calling process.
// Both the bench of the run in process and the one of the engine program over HTTP use
// them, so that their figures compare.

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libraw/libraw.h>

#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"

namespace tavo::engine::edit_inference::bench {

inline constexpr std::uint32_t kPhotoWidth = 2400;
inline constexpr std::uint32_t kPhotoHeight = 1600;

// This process's CPU in milliseconds, its waited-for children's included.
inline double process_cpu_ms() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        ::getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    }
    return total;
}

// A different scene a photo: a lit gradient with texture, tinted and exposed its own way,
// on an RGGB mosaic. The embedded preview is a 1024-pixel picture of the same tint.
inline void write_photo(const std::filesystem::path& path, int n) {
    libraw::testing::DngLayout layout;
    layout.raw_width = kPhotoWidth;
    layout.raw_height = kPhotoHeight;
    const double exposure = 0.35 + 0.05 * (n % 12);
    const std::array<double, 3> tint = {0.7 + 0.06 * (n % 5), 1.0, 0.6 + 0.08 * (n % 4)};
    layout.raw_sample = [=](std::uint32_t x, std::uint32_t y) {
        const int channel = static_cast<int>((y % 2) + (x % 2));  // R, G, G, B
        const double u = static_cast<double>(x) / kPhotoWidth;
        const double v = static_cast<double>(y) / kPhotoHeight;
        const double light = 0.5 + 0.4 * std::sin(3.1 * u + 0.7 * n) * std::cos(2.3 * v) +
                             0.1 * std::sin(0.05 * x + 0.03 * y + n);
        const double value = std::clamp(light * exposure * tint[channel], 0.0, 1.0);
        return static_cast<std::uint16_t>(std::lround(value * 65535.0));
    };
    constexpr std::uint32_t kPreviewWidth = 1024, kPreviewHeight = 683;
    std::vector<std::uint8_t> pixels(std::size_t{kPreviewWidth} * kPreviewHeight * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>((i / 3 % kPreviewWidth) / 8 + 40 * (i % 3) + 9 * n);
    }
    layout.jpeg_thumbnail =
        *jaypeg::Compressor()
             .compress({std::move(pixels), std::nullopt, kPreviewWidth, kPreviewHeight, 3}, 85)
             .into_result();
    layout.jpeg_width = kPreviewWidth;
    layout.jpeg_height = kPreviewHeight;
    layout.date_time_original = fmt::format("2023:08:15 12:{:02}:00", n % 60);
    libraw::testing::write_file(path, libraw::testing::make_dng(layout).bytes);
}

// Whether LibRaw's OpenMP threads sleep when idle. The runtime reads its policy as it
// loads, before any code of the bench runs, so only the environment can set it.
inline bool peer_threads_sleep() {
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    return policy != nullptr && std::string_view(policy) == "passive";
}

// The peer: LibRaw's half-size decode of the photo to 16-bit RGB in memory.
inline bool half_size_decode(const std::filesystem::path& path) {
    libraw_data_t* raw = libraw_init(0);
    if (raw == nullptr) return false;
    raw->params.half_size = 1;
    raw->params.output_bps = 16;
    bool ok = libraw_open_file(raw, path.c_str()) == LIBRAW_SUCCESS &&
              libraw_unpack(raw) == LIBRAW_SUCCESS && libraw_dcraw_process(raw) == LIBRAW_SUCCESS;
    if (ok) {
        int code = LIBRAW_SUCCESS;
        libraw_processed_image_t* image = libraw_dcraw_make_mem_image(raw, &code);
        ok = image != nullptr && code == LIBRAW_SUCCESS;
        if (image != nullptr) {
            benchmark::DoNotOptimize(image->data[0]);
            libraw_dcraw_clear_mem(image);
        }
    }
    libraw_close(raw);
    return ok;
}

}  // namespace tavo::engine::edit_inference::bench
