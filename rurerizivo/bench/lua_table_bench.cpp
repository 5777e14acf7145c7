// What reading one develop-settings text costs: the editor's largest, and the hostile texts
// at the bounds (the most values, the longest literal, the deepest nesting, the widest sparse
// array). Each is read or refused in one pass over its bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "rurerizivo/lua_table.hpp"

namespace {

using tavo::rurerizivo::lua_table_to_json_value;

std::string largest_develop_text() {
    std::string text = "s = {\n";
    for (int i = 0; i < 400; ++i) {
        text += "\tSetting" + std::to_string(i) + " = " + std::to_string(i) + ".25,\n";
    }
    for (const char* curve :
         {"ToneCurvePV2012", "ToneCurvePV2012Red", "ToneCurvePV2012Green", "ToneCurvePV2012Blue"}) {
        text += std::string("\t") + curve + " = {\n";
        for (int i = 0; i < 256; ++i) {
            text += "\t\t" + std::to_string(i) + ", " + std::to_string(255 - i) + ",\n";
        }
        text += "\t},\n";
    }
    text += "\tMaskGroupBasedCorrections = {\n";
    for (int i = 0; i < 100; ++i) {
        text +=
            "\t\t{ What = \"Correction\", CorrectionAmount = 1, LocalExposure2012 = 0.1, "
            "CorrectionMasks = { { What = \"Mask/Image\", MaskName = \"Subject " +
            std::to_string(i) +
            "\", MaskSubType = 1, Dabs = { \"d 0.1 0.2\", \"d 0.3 0.4\" } } } },\n";
    }
    text += "\t},\n\tConvertToGrayscale = false,\n\tProcessVersion = \"15.4\",\n}\n";
    return text;
}

std::string hostile_text(int which) {
    switch (which) {
        case 0: {  // one value past the bound
            std::string text = "s = {";
            for (int i = 0; i <= 1'000'000; ++i) text += "0,";
            return text + "}";
        }
        case 1:  // a 10 MB literal
            return "s = '" + std::string(10 << 20, 'x') + "'";
        case 2:  // nesting far past the bound
            return "s = " + std::string(10 << 20, '{');
        case 3: {  // a few keys making the widest array within the bounds
            std::string text = "s = {";
            for (std::uint64_t k = 1; k <= (std::uint64_t{1} << 19); k *= 2) {
                text += "[" + std::to_string(k) + "] = 1,";
            }
            return text + "}";
        }
        case 5:    // the sparse list assigned 24,000 times to another name, then the settings
        case 6: {  // 320 copies of the sparse list in the settings
            std::string sparse = "{";
            for (std::uint64_t k = 1; k <= (std::uint64_t{1} << 19); k *= 2) {
                sparse += "[" + std::to_string(k) + "] = 1,";
            }
            sparse += "}";
            std::string text;
            if (which == 5) {
                for (int i = 0; i < 24'000; ++i) text += "t = " + sparse + "\n";
                return text + "s = { Exposure2012 = 0.5 }";
            }
            text = "s = {";
            for (int i = 0; i < 320; ++i) text += sparse + ",";
            return text + "}";
        }
        default:  // 16 MiB of escapes, each growing in JSON
        {
            std::string text = "s = '";
            while (text.size() < (std::size_t{16} << 20) - 2) text += "\\1";
            return text + "'";
        }
    }
}

void BM_LargestDevelopText(benchmark::State& state) {
    const std::string text = largest_develop_text();
    for (auto _ : state) benchmark::DoNotOptimize(lua_table_to_json_value(text, "s"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LargestDevelopText)->Unit(benchmark::kMicrosecond);

void BM_HostileText(benchmark::State& state) {
    const std::string text = hostile_text(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(lua_table_to_json_value(text, "s"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HostileText)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

}  // namespace
