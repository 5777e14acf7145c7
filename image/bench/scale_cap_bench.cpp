// The upload preview of a 24-megapixel JPEG: decoded at the library scale the upload
// chooses, capped at 3072 pixels, turned upright and encoded at quality 70.

#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>

#include "image/scale_and_rotate.hpp"
#include "image/scale_cap_rotate.hpp"
#include "image/util.hpp"

namespace {

using namespace tavo;

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count, so each size is encoded once and kept. The returned reference stays valid when another
// size is added, because std::map never moves its elements.
const std::vector<std::uint8_t>& photo(std::uint32_t w, std::uint32_t h) {
    static std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> cache;
    // Indexing inserts an empty vector for a new size, and emptiness then marks a photo still to
    // be made.
    auto& jpeg = cache[{w, h}];
    if (jpeg.empty()) {
        image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
        for (std::size_t i = 0; i < img.pixels.size(); ++i)
            img.pixels[i] = static_cast<std::uint8_t>((i * 7 + i / (3 * w) * 13) & 0xff);
        jpeg = *image::encode_jpeg(std::move(img), 90);
    }
    return jpeg;
}

void BM_ScaleCapRotate(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0));
    const auto h = static_cast<std::uint32_t>(state.range(1));
    const auto& jpeg = photo(w, h);
    const std::uint32_t denom = image::scale_factor_for(w, h, 3072);
    for (auto _ : state) {
        auto out = image::scale_cap_rotate(jpeg, denom, 3072, 6, 70);
        if (!out.ok()) throw std::runtime_error(out.error().chain());
        benchmark::DoNotOptimize(out->data());
    }
}
// The second size, 8192 x 5464, is about 44.8 megapixels.
BENCHMARK(BM_ScaleCapRotate)->Args({6000, 4000})->Args({8192, 5464})->Unit(benchmark::kMillisecond);

}  // namespace
