// The face crops of a 24-megapixel JPEG with two faces side by side, as the face-assessment
// pass cuts them: each from a decode of its own part, or both from one decode of the
// rectangle that holds them.

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <vector>

#include "image/util.hpp"

namespace {

using namespace tavo;

const std::vector<std::uint8_t>& photo() {
    static const std::vector<std::uint8_t> jpeg = [] {
        const std::uint32_t w = 6000, h = 4000;
        image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
        for (std::size_t i = 0; i < img.pixels.size(); ++i)
            img.pixels[i] = static_cast<std::uint8_t>((i * 7 + i / (3 * w) * 13) & 0xff);
        return *image::encode_jpeg(std::move(img), 90);
    }();
    return jpeg;
}

// Two faces of a couple, a sixth of the width each, in the middle rows.
const std::vector<image::FaceBox> kFaces = {{0.15f, 0.30f, 0.30f, 0.55f},
                                            {0.65f, 0.80f, 0.30f, 0.55f}};

void BM_FaceCropsEachFromItsOwnDecode(benchmark::State& state) {
    const auto& jpeg = photo();
    for (auto _ : state) {
        for (const auto& face : kFaces) {
            auto crop = image::crop_face_from_jpeg(jpeg, 1, face);
            if (!crop.ok()) throw std::runtime_error(crop.error().chain());
            benchmark::DoNotOptimize(crop->pixels.data());
        }
    }
}
BENCHMARK(BM_FaceCropsEachFromItsOwnDecode)->Unit(benchmark::kMillisecond);

void BM_FaceCropsFromOneSharedDecode(benchmark::State& state) {
    const auto& jpeg = photo();
    for (auto _ : state) {
        const auto rect = image::shared_face_rect({6000, 4000}, 1, kFaces);
        if (!rect) throw std::runtime_error("the faces share no rectangle");
        auto region = image::decode_jpeg_rect(jpeg, *rect);
        if (!region.ok()) throw std::runtime_error(region.error().chain());
        for (const auto& face : kFaces) {
            auto crop = image::crop_face(*region, 1, face);
            benchmark::DoNotOptimize(crop.pixels.data());
        }
    }
}
BENCHMARK(BM_FaceCropsFromOneSharedDecode)->Unit(benchmark::kMillisecond);

}  // namespace
