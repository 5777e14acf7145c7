// How long one upload preview takes on one core: every photo of a cloud scan is decoded
// from its preview, capped at 3072 pixels, turned upright and encoded again, and the
// encode stage runs one of these per processor. 24 MP previews decode at full size and
// are resized; 45 MP ones are decoded at half size first.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "cloud/tests/run_sync.hpp"
#include "engine/scan/project/cloud/upload.hpp"
#include "image/util.hpp"

namespace {

using namespace tavo;

// A preview with detail in it, so that the codec does real work: a gradient with a
// texture that changes from pixel to pixel.
std::vector<std::uint8_t> preview_of(std::uint32_t width, std::uint32_t height) {
    image::Rgb8Image pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.pixels.resize(std::size_t{width} * height * 3);
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const std::size_t at = (std::size_t{y} * width + x) * 3;
            pixels.pixels[at] = static_cast<std::uint8_t>((x * 255 / width) ^ (noise >> 28));
            pixels.pixels[at + 1] = static_cast<std::uint8_t>((y * 255 / height) ^ (noise >> 26));
            pixels.pixels[at + 2] = static_cast<std::uint8_t>(noise >> 24);
        }
    }
    return image::encode_jpeg(std::move(pixels), 92).value();
}

void BM_EncodeUploadPreview(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const auto preview = preview_of(width, height);
    // One worker: the figure is what one core does.
    base::BlockingPool blocking{"upload-preview-bench", 1};
    for (auto _ : state) {
        engine::scan::project::cloud::AssetRegistrationData asset;
        asset.preview_jpeg = preview;
        asset.rotation = 6;
        auto encoded = cloud::testing::run_sync(
            engine::scan::project::cloud::encode_upload_preview(blocking, std::move(asset)));
        if (!encoded.ok()) {
            state.SkipWithError(encoded.error().chain().c_str());
            break;
        }
        benchmark::DoNotOptimize(encoded->jpeg.size());
    }
    state.counters["megapixels"] = static_cast<double>(width) * height / 1e6;
}

BENCHMARK(BM_EncodeUploadPreview)
    ->Args({6000, 4000})  // 24 MP
    ->Args({8256, 5504})  // 45 MP
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
