// Face crops: cutting one from a 4000 x 3000 preview held in memory (a region decode, the
// turn and the encode at quality 83), and hits of the face crop cache.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "engine/cache/face_crop_cache.hpp"
#include "image/util.hpp"

namespace face_crop_bench {
namespace {

using namespace tavo;
using namespace tavo::engine::cache;
namespace asio = boost::asio;

// Blocks the calling thread until the coroutine has finished on the pool. The first star on return
// opens the optional of the wait, the second the result, so callers get the plain value; a timeout
// and a failed body both throw.
template <typename T>
auto run(base::ThreadPool& pool, asio::awaitable<T> body) {
    auto handle = base::spawn_task(pool.executor(), std::move(body), "bench");
    auto done = handle.wait_for(std::chrono::minutes(5));
    if (!done || !done->ok()) throw std::runtime_error("benchmark task failed");
    return std::move(**done);
}

struct Fixture {
    // The pools are declared before the caches and so destroyed after them.
    base::ThreadPool pool{"bench", 4};
    base::BlockingPool blocking{"bench-blocking", 4};
    engine::meta::AssetWithFiles asset;
    data::Face face;
    AssetDataCache previews;
    FaceCropCache crops;

    Fixture() {
        image::Rgb8Image img;
        img.width = 4000;
        img.height = 3000;
        img.pixels.resize(std::size_t{4000} * 3000 * 3);
        // A fixed pattern, the same on each run, cut to its low 8 bits: byte 2048 is (14336 ^ 1) &
        // 255 = 1.
        for (std::size_t i = 0; i < img.pixels.size(); ++i)
            img.pixels[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
        auto jpeg = image::encode_jpeg(std::move(img), 90);
        if (!jpeg.ok()) throw std::runtime_error(jpeg.error().chain());
        asset.asset.id = base::Uuid::new_v4();
        asset.asset.rotation = data::Rotation::CW90;  // no file is opened for it
        face.id = base::Uuid::new_v4();
        // On the stored 4000 x 3000 pixels the box is 0.12 * 4000 = 480 wide and 0.16 * 3000 = 480
        // high, hence a square.
        face.xmin = 0.40f;
        face.xmax = 0.52f;
        face.ymin = 0.30f;
        face.ymax = 0.46f;
        // The capture holds its own copy of the JPEG, as the local `jpeg` ends with the
        // constructor. Storing it without a style puts it under the asset's unstyled key.
        JpegLoader loader = [bytes = *jpeg]() -> asio::awaitable<base::Result<LoadedJpeg>> {
            co_return LoadedJpeg{bytes, std::nullopt};
        };
        (void)run(pool, previews.cache_get(asset.asset, std::nullopt, loader));
    }
    FaceCropSources sources() { return FaceCropSources{&blocking, &previews, &crops}; }
};

Fixture& fixture() {
    // Built by the first caller, before its timed loop starts, and then shared by the benchmarks
    // of this program.
    static Fixture f;
    return f;
}

// A miss of the face preview: the preview is a hit, then the face's square (480 px here)
// is decoded, turned upright and encoded.
void BM_FaceCropCut(benchmark::State& state) {
    auto& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Calls the cutting function itself and not crops.get, so that the work is repeated on
        // each iteration.
        auto crop = run(f.pool, crop_face_from_preview(f.sources(), f.asset, f.face, "preview"));
        bytes = crop.size();
    }
    state.counters["crop_bytes"] = static_cast<double>(bytes);
}
// Real time is measured because the work runs on pool threads, which the calling thread's CPU time
// would not show.
BENCHMARK(BM_FaceCropCut)->Unit(benchmark::kMillisecond)->UseRealTime();

// Hits from one coroutine; each copies the crop out.
void BM_FaceCropHit(benchmark::State& state) {
    auto& f = fixture();
    FaceCropComputation compute = [&f]() -> asio::awaitable<base::Result<ComputedFaceCrop>> {
        auto cropping = crop_face_from_preview(f.sources(), f.asset, f.face, "preview");
        auto crop = co_await std::move(cropping);
        if (!crop.ok()) co_return std::move(crop).error();
        co_return ComputedFaceCrop{std::move(*crop), true};
    };
    (void)run(f.pool, f.crops.get(f.face.id, compute));
    // One spawn and one wait are spread over 1000 hits, so their cost hardly shows in the time per
    // hit.
    constexpr int kHits = 1000;
    for (auto _ : state) {
        // The coroutine reads its captures through this closure, so `body` has a name and stays in
        // scope during the wait below.
        auto body = [&f, &compute]() -> asio::awaitable<base::Result<void>> {
            for (int i = 0; i < kHits; ++i) {
                auto getting = f.crops.get(f.face.id, compute);
                auto crop = co_await std::move(getting);
                benchmark::DoNotOptimize(crop);
            }
            co_return base::Result<void>();
        };
        auto handle = base::spawn_task(f.pool.executor(), body(), "hits");
        (void)handle.wait_for(std::chrono::minutes(5));
    }
    state.SetItemsProcessed(state.iterations() * kHits);
}
BENCHMARK(BM_FaceCropHit)->UseRealTime();

}  // namespace
}  // namespace face_crop_bench
