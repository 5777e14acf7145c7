// Benchmarks of the grid thumbnail of one camera-sized JPEG (6000 x 4000, gradients and
// fine detail at quality 90): from a scaled decode of the photo, from the 1620 x 1080
// preview a camera stores after it, and, for comparison, the full decode the large view's
// preview needs.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <span>

#include "desktop/photos/grid_thumbnail.hpp"
#include "desktop/tests/fixtures.hpp"
#include "jaypeg/compressor.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

testing::Bytes detailed_jpeg(std::uint32_t width, std::uint32_t height) {
    jaypeg::PixelImage image;
    image.width = width;
    image.height = height;
    image.components = 3;
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const double fx = x * 6000.0 / width;
            const double fy = y * 4000.0 / height;
            noise = noise * 1664525u + 1013904223u;
            const int grain = static_cast<int>((noise >> 24) % 24) - 12;
            std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            const double wave = std::sin(fx * 0.01) * std::cos(fy * 0.013);
            p[0] = static_cast<std::uint8_t>(std::clamp(120 + 80 * wave + grain, 0.0, 255.0));
            p[1] = static_cast<std::uint8_t>(
                std::clamp(110 + 60 * std::sin((fx + fy) * 0.004) + grain, 0.0, 255.0));
            p[2] = static_cast<std::uint8_t>(
                std::clamp(90 + fy * 0.03 - 40 * wave + grain, 0.0, 255.0));
        }
    jaypeg::Compressor encoder;
    auto bytes = encoder.compress(image, 90);
    return bytes.ok() ? std::move(*bytes) : testing::Bytes{};
}

struct Photos {
    testing::TempDir dir;
    fs::path plain = dir.path() / "PLAIN.JPG";
    fs::path with_preview = dir.path() / "CAMERA.JPG";
    Photos() {
        const testing::Bytes photo = detailed_jpeg(6000, 4000);
        testing::ExifFacts facts;
        facts.orientation = 1;
        testing::write_file(plain, testing::camera_jpeg_file(facts, photo));
        testing::write_file(with_preview,
                            testing::camera_jpeg_file(facts, photo, detailed_jpeg(160, 107),
                                                      detailed_jpeg(1620, 1080)));
    }
};

Photos& photos() {
    static Photos p;
    return p;
}

void BM_GridThumbnailScaledDecode(benchmark::State& state) {
    const fs::path file = photos().plain;
    for (auto _ : state) {
        auto made = make_jpeg_thumbnail(file);
        if (!made.ok() || made->source != ThumbnailSource::ScaledDecode) {
            state.SkipWithError("no scaled thumbnail");
            return;
        }
        benchmark::DoNotOptimize(made->jpeg.data());
    }
}
BENCHMARK(BM_GridThumbnailScaledDecode)->Unit(benchmark::kMillisecond);

void BM_GridThumbnailEmbeddedPreview(benchmark::State& state) {
    const fs::path file = photos().with_preview;
    for (auto _ : state) {
        auto made = make_jpeg_thumbnail(file);
        if (!made.ok() || made->source != ThumbnailSource::EmbeddedImage) {
            state.SkipWithError("no embedded thumbnail");
            return;
        }
        benchmark::DoNotOptimize(made->jpeg.data());
    }
}
BENCHMARK(BM_GridThumbnailEmbeddedPreview)->Unit(benchmark::kMillisecond);

// What a thumbnail cost before: the whole photo decoded at full size.
void BM_FullDecodeForComparison(benchmark::State& state) {
    const std::string bytes = testing::read_file(photos().plain);
    const std::span<const std::uint8_t> jpeg(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    jaypeg::Decompressor decoder;
    for (auto _ : state) {
        auto image = decoder.decompress(jpeg, 1, false);
        if (!image.ok()) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(image->pixels.data());
    }
}
BENCHMARK(BM_FullDecodeForComparison)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::desktop
