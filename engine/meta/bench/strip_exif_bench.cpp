// Removing the EXIF block from a preview as every preview request does: a 2048 x 1365 JPEG
// carrying a 32 KiB EXIF block (the size of a camera's block with its maker notes).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/meta/strip_exif.hpp"
#include "exif/tests/exif_builder.hpp"
#include "image/util.hpp"

namespace {

using namespace tavo;

std::vector<std::uint8_t> preview_with_exif() {
    image::Rgb8Image pixels;
    pixels.width = 2048;
    pixels.height = 1365;
    pixels.pixels.resize(std::size_t{pixels.width} * pixels.height * 3);
    for (std::size_t i = 0; i < pixels.pixels.size(); ++i) {
        pixels.pixels[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
    }
    exif::testing::TiffBuilder exif;
    exif.short_(exif::testing::TiffBuilder::Ifd::Ifd0, 274, {6});
    exif.undefined(exif::testing::TiffBuilder::Ifd::Exif, 0x927C,
                   std::vector<std::uint8_t>(32 * 1024, 0x5A));
    return exif::testing::insert_exif_into_jpeg(*image::encode_jpeg(std::move(pixels), 90),
                                                exif.build());
}

void BM_StripExifFromPreview(benchmark::State& state) {
    const auto jpeg = preview_with_exif();
    for (auto _ : state) {
        auto stripped = engine::meta::strip_exif_from_jpeg(jpeg);
        benchmark::DoNotOptimize(stripped);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(jpeg.size()));
}
BENCHMARK(BM_StripExifFromPreview);

}  // namespace
