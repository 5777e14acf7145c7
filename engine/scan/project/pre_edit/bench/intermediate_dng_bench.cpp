// The intermediate DNG of a 24-megapixel RAW through the stand-in converter: one caller,
// and eight concurrent callers of one photo sharing one conversion.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "edit/dng_convert.hpp"
#include "engine/scan/project/pre_edit/intermediate_dng.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"

namespace tavo::engine::pre_edit {
namespace {

namespace fs = std::filesystem;

void intermediate_dng_24mp(benchmark::State& state) {
    libraw::testing::TempDir dir;
    libraw::testing::DngLayout layout;
    layout.raw_width = 6000;
    layout.raw_height = 4000;
    jaypeg::PixelImage preview{std::vector<std::uint8_t>(1500 * 1000 * 3, 90), std::nullopt, 1500,
                               1000, 3};
    layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 80).into_result();
    layout.jpeg_width = 1500;
    layout.jpeg_height = 1000;
    const fs::path raw = dir.path() / "IMG_24MP.dng";
    libraw::testing::write_file(raw, libraw::testing::make_dng(layout).bytes);

    auto env = std::make_shared<scan::EditEnvironment>();
    env->edit_workspace_dir = dir.path() / "edit";
    env->converter = std::make_shared<edit::ProgramDngConverter>(TAVO_DNG_CONVERT_BINARY,
                                                                 std::chrono::minutes(10));
    auto blocking = std::make_shared<base::BlockingPool>("dng-bench", 8);
    const auto callers = static_cast<int>(state.range(0));
    const auto project = base::Uuid::new_v4();
    for (auto _ : state) {
        IntermediateDngCells cells(env, blocking);
        const auto asset = base::Uuid::new_v4();
        boost::asio::io_context io;
        int failures = 0;
        for (int i = 0; i < callers; ++i) {
            auto body = [&, i]() -> boost::asio::awaitable<void> {
                auto r = co_await ensure_intermediate_dng(
                    cells, project, asset, "prefetch",
                    i == 0 ? DngLane::Bulk : DngLane::Interactive, raw);
                failures += r.ok() ? 0 : 1;
            };
            boost::asio::co_spawn(io, body, boost::asio::detached);
        }
        io.run();
        if (failures > 0) state.SkipWithError("a conversion failed");
    }
}
BENCHMARK(intermediate_dng_24mp)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tavo::engine::pre_edit
