// The in-memory image caches: thumbnail generation from a 4000 x 3000 JPEG preview held in
// memory (reduced while decoding, against a full-size decode), and cache hits from many
// coroutines at once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "engine/cache/image_caches.hpp"
#include "image/util.hpp"

namespace cache_bench {
namespace {

using namespace tavo;
using namespace tavo::engine::cache;
namespace asio = boost::asio;

template <typename T>
auto run(base::ThreadPool& pool, asio::awaitable<T> body) {
    auto handle = base::spawn_task(pool.executor(), std::move(body), "bench");
    auto done = handle.wait_for(std::chrono::minutes(5));
    if (!done || !done->ok()) throw std::runtime_error("benchmark task failed");
    return std::move(*done);
}

std::vector<std::uint8_t> photo_jpeg(std::uint32_t width, std::uint32_t height) {
    image::Rgb8Image img;
    img.width = width;
    img.height = height;
    img.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    // A gradient with some texture, so that the encoder has real work.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* p = &img.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>(y * 255 / height);
            p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
        }
    auto jpeg = image::encode_jpeg(std::move(img), 90);
    if (!jpeg.ok()) throw std::runtime_error(jpeg.error().chain());
    return std::move(*jpeg);
}

struct Fixture {
    base::ThreadPool pool{"bench", 8};
    base::BlockingPool blocking{"bench-blocking", 8};
    std::vector<std::uint8_t> preview = photo_jpeg(4000, 3000);
    engine::meta::AssetWithFiles asset;
    AssetDataCache previews;
    MiniThumbCache mini_thumbs;
    ThumbnailCache thumbnails;

    Fixture() {
        asset.asset.id = base::Uuid::new_v4();
        asset.asset.rotation = data::Rotation::None;  // no file is opened for it
        JpegLoader loader = [this]() -> asio::awaitable<base::Result<LoadedJpeg>> {
            co_return LoadedJpeg{preview, std::nullopt};
        };
        (void)run(pool, previews.cache_get(asset.asset, std::nullopt, loader));
    }
    ImageCaches caches() { return ImageCaches{&blocking, &previews, &mini_thumbs, &thumbnails}; }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// A thumbnail miss: the preview is a hit, then decoded at the reduction for the size,
// encoded at quality 83 and stored. 4000 is a full-size decode.
void BM_ThumbnailMiss(benchmark::State& state) {
    auto& f = fixture();
    const auto min_size = static_cast<std::uint32_t>(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        (void)run(f.pool, f.thumbnails.purge(f.asset.asset.id));
        auto image = run(f.pool, thumbnail(f.caches(), f.asset, std::nullopt, min_size));
        if (!image.ok()) throw std::runtime_error(image.error().chain());
        bytes = image->data.size();
    }
    state.counters["thumb_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ThumbnailMiss)
    ->Arg(256)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Hits from `readers` coroutines at once, 200 each, on 8 threads: the shared hold lets them
// run side by side; every hit copies the bytes out.
void BM_PreviewHits(benchmark::State& state) {
    auto& f = fixture();
    const auto readers = static_cast<int>(state.range(0));
    constexpr int kPerReader = 200;
    for (auto _ : state) {
        std::vector<base::TaskHandle<void>> tasks;
        for (int r = 0; r < readers; ++r) {
            auto body = [&f]() -> asio::awaitable<void> {
                for (int i = 0; i < kPerReader; ++i) {
                    auto peeking = f.previews.peek(f.asset.asset, std::nullopt);
                    auto bytes = co_await std::move(peeking);
                    benchmark::DoNotOptimize(bytes);
                }
            };
            tasks.push_back(base::spawn_task(f.pool.executor(), body, "reader"));
        }
        for (auto& t : tasks) (void)t.wait_for(std::chrono::minutes(5));
    }
    state.SetItemsProcessed(state.iterations() * readers * kPerReader);
    state.counters["preview_bytes"] = static_cast<double>(f.preview.size());
}
BENCHMARK(BM_PreviewHits)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// The same hits as the preview route takes them: the shared entry, nothing copied.
void BM_SharedPreviewHits(benchmark::State& state) {
    auto& f = fixture();
    const auto readers = static_cast<int>(state.range(0));
    constexpr int kPerReader = 200;
    for (auto _ : state) {
        std::vector<base::TaskHandle<void>> tasks;
        for (int r = 0; r < readers; ++r) {
            auto body = [&f]() -> asio::awaitable<void> {
                for (int i = 0; i < kPerReader; ++i) {
                    auto peeking = f.previews.peek_shared(f.asset.asset.id, std::nullopt);
                    auto entry = co_await std::move(peeking);
                    benchmark::DoNotOptimize(entry);
                }
            };
            tasks.push_back(base::spawn_task(f.pool.executor(), body, "reader"));
        }
        for (auto& t : tasks) (void)t.wait_for(std::chrono::minutes(5));
    }
    state.SetItemsProcessed(state.iterations() * readers * kPerReader);
    state.counters["preview_bytes"] = static_cast<double>(f.preview.size());
}
BENCHMARK(BM_SharedPreviewHits)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// Thumbnail hits (the assets operator's path) from one coroutine.
void BM_ThumbnailHit(benchmark::State& state) {
    auto& f = fixture();
    (void)run(f.pool, thumbnail(f.caches(), f.asset, std::nullopt, 256));
    constexpr int kHits = 1000;
    for (auto _ : state) {
        auto body = [&f]() -> asio::awaitable<void> {
            for (int i = 0; i < kHits; ++i) {
                auto getting = thumbnail(f.caches(), f.asset, std::nullopt, 256);
                auto image = co_await std::move(getting);
                benchmark::DoNotOptimize(image);
            }
        };
        (void)run(f.pool, body());
    }
    state.SetItemsProcessed(state.iterations() * kHits);
}
BENCHMARK(BM_ThumbnailHit)->UseRealTime();

}  // namespace
}  // namespace cache_bench
