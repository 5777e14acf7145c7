// The intermediate DNG of a 24-megapixel RAW through the stand-in converter: one caller,
// and eight concurrent callers of one photo sharing one conversion.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>

#include "edit/dng_convert.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/scan/project/pre_edit/intermediate_dng.hpp"
#include "engine/scan/project/pre_edit/render_jpeg.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

namespace fs = std::filesystem;

// The benchmark argument is the number of concurrent callers. The RAW file, converter and blocking
// pool are built once, before the timed loop, so only the calls and their small per-iteration
// setup are measured.
void intermediate_dng_24mp(benchmark::State& state) {
    libraw::testing::TempDir dir;
    libraw::testing::DngLayout layout;
    layout.raw_width = 6000;
    layout.raw_height = 4000;
    // One flat colour: 1500 x 1000 pixels of 3 channels, 4,500,000 bytes of value 90. The
    // thumbnail sizes set on the layout below must agree with these dimensions.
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
        // New cells and a new asset id for each iteration keep it from picking up the conversion
        // an earlier one made. The project id and the RAW file stay the same.
        IntermediateDngCells cells(env, blocking);
        const auto asset = base::Uuid::new_v4();
        boost::asio::io_context io;
        int failures = 0;
        for (int i = 0; i < callers; ++i) {
            // The lambda itself ends with each turn of the loop, but co_spawn keeps its own copy,
            // with its own i, until the coroutine is done. What it captures by reference lives
            // until after io.run().
            auto body = [&, i]() -> boost::asio::awaitable<void> {
                auto r = co_await ensure_intermediate_dng(
                    cells, project, asset, "prefetch",
                    i == 0 ? DngLane::Bulk : DngLane::Interactive, raw);
                // A plain int is enough, since the callers' coroutines all resume on the one
                // thread that runs io.
                failures += r.ok() ? 0 : 1;
            };
            boost::asio::co_spawn(io, body, boost::asio::detached);
        }
        // Returns only when every caller has finished, so the failure count is final on the next
        // line.
        io.run();
        if (failures > 0) state.SkipWithError("a conversion failed");
    }
}
// One photo's styled JPEG and, after it, its BGU reference (a full-size neutral render,
// since the fixture's plain camera preview never aligns): the time of each step.
void styled_jpeg_and_reference_24mp(benchmark::State& state) {
    query::testing::TestDb db;
    // The photo, the settings file and the edit workspace are all placed beside the test database.
    const fs::path root = fs::path(db.path()).parent_path();
    libraw::testing::DngLayout layout;
    layout.raw_width = 6000;
    layout.raw_height = 4000;
    jaypeg::PixelImage preview{std::vector<std::uint8_t>(1500 * 1000 * 3, 90), std::nullopt, 1500,
                               1000, 3};
    layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 80).into_result();
    layout.jpeg_width = 1500;
    layout.jpeg_height = 1000;
    const fs::path raw = root / "IMG_24MP.dng";
    libraw::testing::write_file(raw, libraw::testing::make_dng(layout).bytes);
    // The row numbers must match the ids used further down: uid(1) for the project and uid(10) for
    // the photo.
    db.project(1);
    db.asset(10, 1, raw.string());
    db.exec("INSERT INTO files (id, asset_id, path, type) VALUES (" + query::testing::lit(11) +
            ", " + query::testing::lit(10) + ", '" + raw.string() + "', 1)");
    const fs::path xmp = root / "pre-edit.xmp";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a render reads it.
    std::ofstream(xmp) << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                          "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                          "<rdf:Description rdf:about=\"\" "
                          "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
                          "crs:Exposure2012=\"+0.7\"/></rdf:RDF></x:xmpmeta>";

    auto env = std::make_shared<scan::EditEnvironment>();
    env->edit_workspace_dir = root / "edit";
    env->converter = std::make_shared<edit::ProgramDngConverter>(TAVO_DNG_CONVERT_BINARY,
                                                                 std::chrono::minutes(10));
    auto blocking = std::make_shared<base::BlockingPool>("jpeg-bench", 8);
    // Runs one coroutine to its end on an io_context of its own and tells whether it succeeded.
    // The flag starts out false, so a body that ends by an exception, which the detached handler
    // drops, also counts as failed.
    auto run = [](auto body) {
        boost::asio::io_context io;
        bool ok = false;
        auto wrapper = [&]() -> boost::asio::awaitable<void> {
            auto result = co_await body();
            ok = result.ok();
        };
        boost::asio::co_spawn(io, wrapper, boost::asio::detached);
        io.run();
        return ok;
    };
    const auto project = query::testing::uid(1);
    const auto asset_id = query::testing::uid(10);
    IntermediateDngCells cells(env, blocking);
    auto t0 = std::chrono::steady_clock::now();
    // Converted once, ahead of the loop, so its time is reported on its own and stays out of the
    // render figures.
    if (!run([&] {
            return ensure_intermediate_dng(cells, project, asset_id, "final", DngLane::Bulk, raw);
        })) {
        state.SkipWithError("intermediate DNG failed");
        return;
    }
    const double dng_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto stats = std::make_shared<scan::BguReferenceStats>();
    auto ctx = std::make_shared<PreEditJpegContext>(PreEditJpegContext{.settings = env,
                                                                       .blocking = blocking,
                                                                       .db = db.pool(),
                                                                       .project_id = project,
                                                                       .bgu_stats = stats});
    data::Asset asset;
    asset.id = asset_id;
    double total_ms = 0;
    for (auto _ : state) {
        // Without this, an iteration would find the reference left by the one before and time the
        // styled render alone. Removing a file that does not exist is no error, so the first
        // iteration passes too.
        fs::remove(cache::bgu_reference_path(env->edit_workspace_dir, project, asset_id));
        // Restarted after the removal, so the manual total leaves that out, although the
        // framework's own time for the iteration includes it.
        t0 = std::chrono::steady_clock::now();
        if (!run([&] {
                return render_pre_edit_jpeg(ctx, xmp, asset, raw, query::testing::uid(20), true);
            })) {
            state.SkipWithError("styled JPEG failed");
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
    }
    // The styled render alone, without a reference to settle (it is on disk now).
    t0 = std::chrono::steady_clock::now();
    run([&] { return render_pre_edit_jpeg(ctx, xmp, asset, raw, query::testing::uid(20), true); });
    const double styled_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.counters["intermediate_dng_ms"] = dng_ms;
    state.counters["styled_jpeg_ms"] = styled_ms;
    // An average over the iterations. Taking styled_jpeg_ms from it gives roughly the cost of the
    // reference: 900 ms against 400 ms would put it near 500 ms.
    state.counters["with_reference_ms"] = total_ms / static_cast<double>(state.iterations());
}
// With a single iteration, the average above is simply that one measurement.
BENCHMARK(styled_jpeg_and_reference_24mp)->Unit(benchmark::kMillisecond)->Iterations(1);

// When the callers share one conversion, the time for 8 should stay close to the time for 1; a
// multiple of it would point to repeated conversions.
BENCHMARK(intermediate_dng_24mp)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
