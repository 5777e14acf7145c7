// The monochrome test runs once per RAW master of an index build, reading its develop-settings
// text: its cost per image on a typical one.

#include <benchmark/benchmark.h>

#include <string>

#include "rurerizivo/lrcat_query/index_functions.hpp"

namespace {

const std::string kTypical =
    "s = { AutoLateralCA = 0, Blacks2012 = -12, BlueHue = 0, BlueSaturation = 0, Brightness = "
    "50, CameraProfile = \"Adobe Standard\", Clarity2012 = 10, ColorNoiseReduction = 25, "
    "Contrast2012 = 15, ConvertToGrayscale = false, Exposure2012 = 0.35, Highlights2012 = -40, "
    "Saturation = 0, Shadows2012 = 30, Temperature = 5500, Tint = 5, ToneCurvePV2012 = { 0, 0, "
    "64, 60, 128, 130, 192, 196, 255, 255 }, Vibrance = 12, Whites2012 = 8, WhiteBalance = "
    "\"Custom\", ProcessVersion = \"11.0\", PostCropVignetteAmount = 0, }";

void BM_IsDevelopTextMonochrome(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tavo::rurerizivo::lrcat_query::is_develop_text_monochrome(kTypical));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsDevelopTextMonochrome)->Unit(benchmark::kMicrosecond);

}  // namespace
