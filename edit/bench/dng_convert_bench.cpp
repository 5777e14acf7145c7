// The stand-in converter on a 24-megapixel RAW: the intermediate DNG (one eighth of the
// long side) and a full-size render.

#include <benchmark/benchmark.h>

#include "edit/dng_convert.hpp"
#include "edit/tests/edit_fixtures.hpp"

namespace tavo::edit {
namespace {

namespace fs = std::filesystem;

void convert_24mp(benchmark::State& state) {
    libraw::testing::TempDir dir;
    const fs::path raw = dir.path() / "IMG_24MP.dng";
    testing::write_raw(raw, 6000, 4000, 1500, 1000);
    ProgramDngConverter converter(TAVO_DNG_CONVERT_BINARY, std::chrono::minutes(10));
    DngConversionRequest r;
    r.input = raw;
    r.output_dir = dir.path();
    r.output_name = "out.dng";
    r.compression = DngCompression{};
    if (state.range(0) > 0) r.long_side = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        auto done = testing::run_coro(convert_with_compression(converter, r));
        if (!done.ok()) state.SkipWithError(done.error().chain().c_str());
        fs::remove(dir.path() / "out.dng");
    }
}
BENCHMARK(convert_24mp)->Arg(750)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tavo::edit
