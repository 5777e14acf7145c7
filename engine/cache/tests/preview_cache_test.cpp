/*
 * Tests the cache of preview bytes, keyed by asset and style, and the reading of previews from
 * files through it. Most tests hand the cache a loader that counts its runs, so a hit, a miss and
 * a retry can be told apart by the count, and the order of the held keys shows what would be
 * evicted next. Others hold loaders or the lock in place to test overlapping requests. The last
 * fixture uses real files in a folder and removes or reorders them to see when they are read.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <map>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/preview.hpp"
#include "engine/cache/tests/cache_fixtures.hpp"

namespace tavo::engine::cache {
namespace {

namespace asio = boost::asio;
using testing::Bytes;
using testing::PhotoFolder;
using testing::run;
using testing::solid_jpeg;

// Equal numbers give equal ids, so calling this twice names the same asset. The id ends in the
// number, high byte first: 300 gives 1 and 44. The path is made up, since the loaders here open no
// file.
data::Asset asset_with(int n) {
    data::Asset a;
    base::Uuid::Bytes b{};
    b[15] = static_cast<std::uint8_t>(n);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    a.id = base::Uuid(b);
    a.path = "/photos/" + std::to_string(n) + ".jpg";
    return a;
}

// The trace test spells out the text of kStyleA, so the two have to change together.
const base::Uuid kStyleA = *base::Uuid::parse("6f1c3a52-0d7e-4a43-9b7a-2f1f6b7de001");
const base::Uuid kStyleB = *base::Uuid::parse("6f1c3a52-0d7e-4a43-9b7a-2f1f6b7de002");

// A loader that counts its runs and yields `bytes` carrying `carried`, or fails.
struct CountingLoader {
    // Atomic because loaders run on pool threads while the test reads the count.
    std::atomic<int> runs{0};
    // Read when a loader runs, not when it is made, so it also affects loaders made earlier.
    bool fail = false;

    // The loader keeps a pointer to this object, which therefore has to outlive its runs; the
    // bytes and the style are copied in. `carried` is the style the loaded bytes really have,
    // which may differ from the one asked for.
    JpegLoader make(Bytes bytes, std::optional<base::Uuid> carried = std::nullopt) {
        return [this, bytes, carried]() -> asio::awaitable<base::Result<LoadedJpeg>> {
            ++runs;
            if (fail) co_return base::Error("Failed to open JPEG file /photos/x.jpg");
            co_return LoadedJpeg{bytes, carried};
        };
    }
};

class AssetDataCacheTest : public ::testing::Test {
  protected:
    base::ThreadPool pool{"cache-test", 2};

    // Throws on an error, so a test can use the bytes directly in an expression; GoogleTest
    // reports the exception as a failure of that test.
    Bytes fetch(AssetDataCache& cache, const data::Asset& asset, std::optional<base::Uuid> style,
                JpegLoader loader) {
        auto r = run(pool, cache.cache_get(asset, style, std::move(loader)));
        if (!r.ok()) throw std::runtime_error(r.error().chain());
        return std::move(*r);
    }
    std::vector<StyleKey> keys(AssetDataCache& cache) { return run(pool, cache.keys()); }
};

// In the third case kStyleA is asked for but the bytes carry no style, so they are stored as
// unstyled. The second request for kStyleA misses again, which makes two runs, while an unstyled
// request then hits.
TEST_F(AssetDataCacheTest, StoresUnderTheCarriedStyle) {
    struct Case {
        const char* name;
        std::optional<base::Uuid> requested;
        std::optional<base::Uuid> carried;
        int runs_after_repeat;         // loader runs after asking twice for the same key
        bool unstyled_hit_afterwards;  // a following unstyled request is served from memory
    };
    const Case cases[] = {
        {"unstyled", std::nullopt, std::nullopt, 1, true},
        {"styled render found", kStyleA, kStyleA, 1, false},
        {"styled request that fell back to the unstyled preview", kStyleA, std::nullopt, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssetDataCache cache;
        CountingLoader loader;
        const auto asset = asset_with(1);
        EXPECT_EQ(fetch(cache, asset, c.requested, loader.make({1, 2, 3}, c.carried)),
                  (Bytes{1, 2, 3}));
        EXPECT_EQ(fetch(cache, asset, c.requested, loader.make({1, 2, 3}, c.carried)),
                  (Bytes{1, 2, 3}));
        EXPECT_EQ(loader.runs, c.runs_after_repeat);
        // One entry even after two loads, because both stored under the same carried style.
        EXPECT_EQ(keys(cache), (std::vector<StyleKey>{{asset.id, c.carried}}));

        // A loader of its own keeps this count apart from the one above: 0 runs means the bytes
        // came from memory.
        CountingLoader unstyled;
        (void)fetch(cache, asset, std::nullopt, unstyled.make({9}));
        EXPECT_EQ(unstyled.runs, c.unstyled_hit_afterwards ? 0 : 1);
    }
}

TEST_F(AssetDataCacheTest, StylesOfOneAssetAreSeparateEntries) {
    AssetDataCache cache;
    CountingLoader loader;
    const auto asset = asset_with(1);
    (void)fetch(cache, asset, std::nullopt, loader.make({0}));
    (void)fetch(cache, asset, kStyleA, loader.make({1}, kStyleA));
    (void)fetch(cache, asset, kStyleB, loader.make({2}, kStyleB));
    // The loaders now offer 7, so a lookup that missed or took another style's entry would return
    // the wrong byte.
    EXPECT_EQ(fetch(cache, asset, std::nullopt, loader.make({7})), Bytes{0});
    EXPECT_EQ(fetch(cache, asset, kStyleA, loader.make({7}, kStyleA)), Bytes{1});
    EXPECT_EQ(fetch(cache, asset, kStyleB, loader.make({7}, kStyleB)), Bytes{2});
    EXPECT_EQ(loader.runs, 3);
}

TEST_F(AssetDataCacheTest, LoaderErrorsAreNotCachedAndRetried) {
    AssetDataCache cache;
    CountingLoader loader;
    loader.fail = true;
    const auto asset = asset_with(1);
    // The second round would not reach the loader if the first error had been stored.
    for (int i = 0; i < 2; ++i) {
        auto r = run(pool, cache.cache_get(asset, std::nullopt, loader.make({1})));
        ASSERT_FALSE(r.ok());
        // The chain holds the loader's message alone, so the cache adds no context of its own.
        EXPECT_EQ(r.error().chain(), "Failed to open JPEG file /photos/x.jpg");
    }
    EXPECT_EQ(loader.runs, 2);
    EXPECT_TRUE(keys(cache).empty());
    loader.fail = false;
    EXPECT_EQ(fetch(cache, asset, std::nullopt, loader.make({1})), Bytes{1});
    EXPECT_EQ(loader.runs, 3);
}

TEST_F(AssetDataCacheTest, TheHundredAndFirstPreviewEvictsTheOldestStoreEvenIfJustRead) {
    AssetDataCache cache;
    // The loop below fills the cache with exactly 100 entries, so the test depends on this
    // capacity.
    ASSERT_EQ(cache.capacity(), ASSET_DATA_CACHE_CAPACITY);
    CountingLoader loader;
    for (int n = 0; n < 100; ++n)
        (void)fetch(cache, asset_with(n), std::nullopt,
                    loader.make({static_cast<std::uint8_t>(n)}));
    // This loader would yield no bytes, so getting 0 back shows a hit. The hit leaves asset 0 as
    // the oldest store.
    EXPECT_EQ(fetch(cache, asset_with(0), std::nullopt, loader.make({})), Bytes{0});  // a hit
    EXPECT_EQ(loader.runs, 100);
    (void)fetch(cache, asset_with(100), std::nullopt, loader.make({100}));
    const auto held = keys(cache);
    // Assets 1 to 100 remain: storing asset 100 pushed out asset 0 in spite of the read.
    ASSERT_EQ(held.size(), 100u);
    EXPECT_EQ(held.front().asset_id, asset_with(1).id);
    EXPECT_EQ(held.back().asset_id, asset_with(100).id);
    EXPECT_FALSE(run(pool, cache.peek(asset_with(0), std::nullopt)).has_value());
}

// The previews held at once are bounded by their bytes as well as by their count. Each case
// runs on a cache of 5 entries and 3,500 bytes: {'g', k, n} asks for asset k's preview, which
// its loader makes of n bytes when it is not held; {'p', k} purges asset k.
TEST_F(AssetDataCacheTest, ThePreviewsHeldStayWithinTheByteBudget) {
    struct Op {
        char what;
        char key;
        // Left at 0 for a purge, and for a request that must be a hit: a miss would then load an
        // empty preview and fail the check that bytes came back.
        std::size_t bytes = 0;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::string held;  // least recent first
        // Loader runs over the whole case. A hit adds none, and a preview too large to keep adds
        // one for each request.
        int loads;
    };
    // For the large preview, 3 x 1000 + 2400 makes 5400. Dropping a leaves 4400, still over 3500,
    // and dropping b leaves 3400, so c and d stay. In the case of six small previews the bytes
    // come to 60, and it is the limit of 5 entries that pushes out a.
    const Case cases[] = {
        {"within both bounds", {{'g', 'a', 1000}, {'g', 'b', 1000}, {'g', 'c', 1000}}, "abc", 3},
        {"the least recent store leaves for the bytes",
         {{'g', 'a', 1000}, {'g', 'b', 1000}, {'g', 'c', 1000}, {'g', 'd', 1000}},
         "bcd",
         4},
        {"a large preview pushes out as many as it needs",
         {{'g', 'a', 1000}, {'g', 'b', 1000}, {'g', 'c', 1000}, {'g', 'd', 2400}},
         "cd",
         4},
        {"a read does not keep the least recent from leaving",
         {{'g', 'a', 1000}, {'g', 'b', 1000}, {'g', 'c', 1000}, {'g', 'a'}, {'g', 'd', 1000}},
         "bcd",
         4},
        {"a preview asked for again after it left is loaded again",
         {{'g', 'a', 1000}, {'g', 'b', 1000}, {'g', 'c', 1000}, {'g', 'd', 1000}, {'g', 'a', 1000}},
         "cda",
         5},
        {"the count still bounds small previews",
         {{'g', 'a', 10},
          {'g', 'b', 10},
          {'g', 'c', 10},
          {'g', 'd', 10},
          {'g', 'e', 10},
          {'g', 'f', 10}},
         "bcdef",
         6},
        {"a preview larger than the budget is served each time, kept never, and pushes "
         "nothing out",
         {{'g', 'a', 1000}, {'g', 'b', 1000}, {'g', 'x', 4000}, {'g', 'x', 4000}},
         "ab",
         4},
        {"a purge gives its bytes back",
         {{'g', 'a', 1000}, {'g', 'b', 1000}, {'g', 'c', 1000}, {'p', 'b'}, {'g', 'd', 1000}},
         "acd",
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssetDataCache cache(5, 3500);
        CountingLoader loader;
        for (const auto& op : c.ops) {
            // The letter's character code becomes the last byte of the id, which the loop after
            // the operations turns back into the letter.
            const auto asset = asset_with(op.key);
            if (op.what == 'p') {
                run(pool, cache.purge(asset));
                continue;
            }
            const auto got = fetch(cache, asset, std::nullopt,
                                   loader.make(Bytes(op.bytes, static_cast<std::uint8_t>(op.key))));
            EXPECT_FALSE(got.empty());
            // Each preview is filled with its own key, so bytes served for the wrong asset would
            // show.
            EXPECT_EQ(got, Bytes(got.size(), static_cast<std::uint8_t>(op.key)));
            if (op.bytes != 0) EXPECT_EQ(got.size(), op.bytes);
        }
        std::string held;
        for (const auto& key : keys(cache)) held += static_cast<char>(key.asset_id.bytes()[15]);
        EXPECT_EQ(held, c.held);
        EXPECT_EQ(loader.runs, c.loads);
    }
}

// A preview is charged what its buffer holds as allocated, not only the bytes it uses: a
// whole file's read reserves room past the file's end.
TEST_F(AssetDataCacheTest, APreviewIsChargedItsBufferAsAllocated) {
    // The two previews use 20 bytes but reserve at least 4000, more than the budget of 3500.
    // Charged by the bytes used, both would stay.
    AssetDataCache cache(5, 3500);
    auto roomy = [](std::uint8_t fill) -> JpegLoader {
        return [fill]() -> asio::awaitable<base::Result<LoadedJpeg>> {
            Bytes bytes;
            // Sets the capacity first; assign() then writes 10 bytes into that room and leaves the
            // capacity as it is.
            bytes.reserve(2000);
            bytes.assign(10, fill);
            // Moving hands over the buffer with its spare room. A copy could be allocated for just
            // the 10 bytes, and the test would then measure nothing.
            co_return LoadedJpeg{std::move(bytes), std::nullopt};
        };
    };
    EXPECT_EQ(fetch(cache, asset_with(1), std::nullopt, roomy(1)), Bytes(10, 1));
    EXPECT_EQ(fetch(cache, asset_with(2), std::nullopt, roomy(2)), Bytes(10, 2));
    // The first preview has left to make room for the second.
    EXPECT_EQ(keys(cache), (std::vector<StyleKey>{{asset_with(2).id, std::nullopt}}));
}

// A preview pushed out for the bytes stays whole for a request still serving it, and one that
// nobody holds any more is freed.
TEST_F(AssetDataCacheTest, APreviewPushedOutStaysWholeForItsHolderAndIsFreedAfter) {
    AssetDataCache cache(5, 3500);
    CountingLoader loader;
    // Keeps a shared pointer to the first preview for the whole test, like a request that is still
    // sending it.
    auto serving =
        run(pool, cache.cache_get_shared(asset_with(1), std::nullopt, loader.make(Bytes(2000, 1))));
    ASSERT_TRUE(serving.ok());
    // A weak pointer watches the second preview without keeping it alive.
    std::weak_ptr<const CachedJpeg> served_before;
    {
        // The shared pointer from this request ends with the block, after which the cache is the
        // sole owner.
        auto done = run(
            pool, cache.cache_get_shared(asset_with(2), std::nullopt, loader.make(Bytes(1000, 2))));
        ASSERT_TRUE(done.ok());
        served_before = *done;
    }
    EXPECT_FALSE(served_before.expired());  // the cache holds it
    (void)fetch(cache, asset_with(3), std::nullopt, loader.make(Bytes(3000, 3)));
    // With 2000 and 1000 held, adding 3000 makes 6000. Dropping the first leaves 4000, still over
    // 3500, so the second goes too.
    EXPECT_EQ(keys(cache), (std::vector<StyleKey>{{asset_with(3).id, std::nullopt}}));
    EXPECT_EQ((*serving)->bytes, Bytes(2000, 1));
    // The cache was its last owner, so evicting it freed it, unlike the first preview, which is
    // still held above.
    EXPECT_TRUE(served_before.expired());
}

TEST_F(AssetDataCacheTest, PurgeDropsEveryStyleOfOneAssetAndKeepsTheOthersInOrder) {
    AssetDataCache cache;
    CountingLoader loader;
    // The target's three entries are stored between those of other assets, so the purge has to
    // take them out of the middle without disturbing the order of the rest.
    const auto target = asset_with(1);
    (void)fetch(cache, asset_with(2), std::nullopt, loader.make({2}));
    (void)fetch(cache, target, std::nullopt, loader.make({1}));
    (void)fetch(cache, asset_with(3), std::nullopt, loader.make({3}));
    (void)fetch(cache, target, kStyleA, loader.make({4}, kStyleA));
    (void)fetch(cache, target, kStyleB, loader.make({5}, kStyleB));
    (void)fetch(cache, asset_with(4), std::nullopt, loader.make({6}));
    // Taken before the purge, to check afterwards that these bytes do not depend on the entry.
    const auto handed_out = *run(pool, cache.peek(target, kStyleA));

    run(pool, cache.purge(target));
    const std::vector<StyleKey> rest = {{asset_with(2).id, std::nullopt},
                                        {asset_with(3).id, std::nullopt},
                                        {asset_with(4).id, std::nullopt}};
    EXPECT_EQ(keys(cache), rest);
    EXPECT_EQ(handed_out, Bytes{4});  // bytes handed out stay as they were

    run(pool, cache.purge(target));  // nothing left of it: no change
    EXPECT_EQ(keys(cache), rest);
}

TEST_F(AssetDataCacheTest, PeekCopiesWithoutLoading) {
    // Two entries are enough here: the third asset stored pushes out the first.
    AssetDataCache cache(2);
    CountingLoader loader;
    const auto asset = asset_with(1);
    // A peek at an absent key gives nothing and stores nothing, as the empty key list shows.
    EXPECT_FALSE(run(pool, cache.peek(asset, std::nullopt)).has_value());
    EXPECT_TRUE(keys(cache).empty());

    (void)fetch(cache, asset, std::nullopt, loader.make({1, 2}));
    auto copy = run(pool, cache.peek(asset, std::nullopt));
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, (Bytes{1, 2}));
    // A peek does not fall back to the unstyled preview, although that one is held.
    EXPECT_FALSE(run(pool, cache.peek(asset, kStyleA)).has_value());
    (void)fetch(cache, asset_with(2), std::nullopt, loader.make({3}));
    (void)fetch(cache, asset_with(3), std::nullopt, loader.make({4}));  // evicts the asset
    EXPECT_FALSE(run(pool, cache.peek(asset, std::nullopt)).has_value());
    EXPECT_EQ(*copy, (Bytes{1, 2}));
    // One run for each of the three stores, so no peek ran a loader.
    EXPECT_EQ(loader.runs, 3);
}

// Two misses for one key that overlap both load: no hold is kept while loading, so the
// cache answers other lookups meanwhile, and the later store wins.
TEST_F(AssetDataCacheTest, ConcurrentMissesBothLoadAndTheLaterStoreWins) {
    AssetDataCache cache;
    const auto asset = asset_with(1);
    // One gate for each loader lets the test decide when it finishes. Both maps are filled before
    // the tasks start, so the loaders just look up their own entry.
    std::map<int, base::oneshot::Sender<bool>> gates;
    std::map<int, base::oneshot::Receiver<bool>> waits;
    for (int i : {1, 2}) {
        auto [tx, rx] = base::oneshot::channel<bool>();
        gates[i] = std::move(tx);
        waits[i] = std::move(rx);
    }
    std::atomic<int> started{0};
    auto gated = [&](int i) -> JpegLoader {
        return [&, i]() -> asio::awaitable<base::Result<LoadedJpeg>> {
            // Counted before waiting at the gate, so a count of 2 means that both lookups missed
            // and both loaders are running.
            ++started;
            auto opened = co_await base::async_recv(waits.at(i));
            (void)opened;
            co_return LoadedJpeg{Bytes{static_cast<std::uint8_t>(i)}, std::nullopt};
        };
    };
    auto first =
        base::spawn_task(pool.executor(), cache.cache_get(asset, std::nullopt, gated(1)), "first");
    auto second =
        base::spawn_task(pool.executor(), cache.cache_get(asset, std::nullopt, gated(2)), "second");
    while (started.load() < 2) std::this_thread::yield();
    // Both loaders run; the cache is not held meanwhile.
    EXPECT_FALSE(run(pool, cache.peek(asset, std::nullopt)).has_value());
    // Neither a read nor a write hold is left while the loaders wait. With one held, a slow load
    // would block other users of the cache.
    EXPECT_EQ(cache.lock().readers(), 0u);
    EXPECT_FALSE(cache.lock().writer());

    // The second request is let through and waited for before the first gate opens, which fixes
    // the order of the stores: 2, then 1. Without that wait the two could store in either order.
    gates[2].send(true);
    // The limit turns a request that hangs into a failed check instead of a test that does not
    // end.
    auto second_bytes = second.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(second_bytes && second_bytes->ok());
    gates[1].send(true);
    auto first_bytes = first.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(first_bytes && first_bytes->ok());
    // Each caller gets what its own loader produced, whichever store stays in the cache.
    EXPECT_EQ(**first_bytes, Bytes{1});
    EXPECT_EQ(**second_bytes, Bytes{2});
    // The first request stored last, so its byte replaced the 2 under the same key.
    EXPECT_EQ(*run(pool, cache.peek(asset, std::nullopt)), Bytes{1});
    EXPECT_EQ(keys(cache).size(), 1u);
}

TEST_F(AssetDataCacheTest, PurgeWaitsForReadersToLetGo) {
    // Driven by hand on the test's own thread, so the purge advances just when poll() is called
    // and its state can be checked in between.
    asio::io_context io;
    AssetDataCache cache;
    CountingLoader loader;
    const auto asset = asset_with(1);
    (void)fetch(cache, asset, std::nullopt, loader.make({1}));

    // Stands in for a lookup that is still reading; the purge needs the lock to itself and has to
    // wait for it.
    auto reader = cache.lock().try_read();
    ASSERT_TRUE(reader.has_value());
    bool purged = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await cache.purge(asset);
            purged = true;
        },
        asio::detached);
    // Runs whatever is ready and returns, so the purge starts and goes as far as the lock.
    io.poll();
    EXPECT_FALSE(purged);
    // Shows that the purge is queued at the lock, and not merely that it has yet to start.
    EXPECT_EQ(cache.lock().waiting(), 1u);
    reader->release();
    // An io_context whose poll() ran out of work counts as stopped and runs no further handlers
    // until it is restarted.
    io.restart();
    io.poll();
    EXPECT_TRUE(purged);
    EXPECT_TRUE(keys(cache).empty());
}

TEST_F(AssetDataCacheTest, HitsAndMissesAreTraced) {
    // Opened before the first request, so that its miss is recorded too.
    base::log::ScopedCapture capture;
    AssetDataCache cache;
    CountingLoader loader;
    const auto asset = asset_with(1);
    (void)fetch(cache, asset, kStyleA, loader.make({1}, kStyleA));
    (void)fetch(cache, asset, kStyleA, loader.make({1}, kStyleA));
    (void)fetch(cache, asset, std::nullopt, loader.make({1}));
    // The messages give the asset id without hyphens but the style with them.
    const auto id = asset.id.to_simple();
    EXPECT_TRUE(capture->contains(
        base::log::Level::Trace,
        "Asset data cache miss for " + id + " (style Some(6f1c3a52-0d7e-4a43-9b7a-2f1f6b7de001))"));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Trace,
        "Asset data cache hit for " + id + " (style Some(6f1c3a52-0d7e-4a43-9b7a-2f1f6b7de001))"));
    EXPECT_TRUE(capture->contains(base::log::Level::Trace,
                                  "Asset data cache miss for " + id + " (style None)"));
}

// The preview of an asset, read from its files.
class PreviewTest : public AssetDataCacheTest {
  protected:
    // File reads get a pool of their own, passed to get() next to the cache, while the coroutines
    // run on the base fixture's pool.
    base::BlockingPool blocking{"preview-test", 4};
    PhotoFolder folder;
};

TEST_F(PreviewTest, ASecondRequestReadsNoFile) {
    AssetDataCache cache;
    const auto photo = solid_jpeg(60, 40);
    auto asset = folder.asset("IMG_1.JPG", photo);
    auto first = run(pool, get(cache, blocking, asset, std::nullopt));
    ASSERT_TRUE(first.ok()) << first.error().chain();
    EXPECT_EQ(*first, photo);

    // With the file gone, the second request can succeed just from memory.
    std::filesystem::remove(folder.path("IMG_1.JPG"));
    auto second = run(pool, get(cache, blocking, asset, std::nullopt));
    ASSERT_TRUE(second.ok()) << second.error().chain();
    EXPECT_EQ(*second, photo);

    run(pool, cache.purge(asset.asset));  // a purged asset is read again
    // The purge removed the entry, so this request goes back to the missing file and fails, which
    // also shows that the earlier success came from the cache.
    EXPECT_FALSE(run(pool, get(cache, blocking, asset, std::nullopt)).ok());
}

TEST_F(PreviewTest, OnlyUnstyledFilesServeThePreview) {
    AssetDataCache cache;
    const auto photo = solid_jpeg(60, 40, 10, 10, 10);
    auto asset = folder.asset("IMG_2.JPG", photo);
    // A styled render listed first is not the photo's own image.
    folder.add_file(asset, "IMG_2.styled.jpg", data::FileType::JPEG, solid_jpeg(60, 40, 250, 0, 0),
                    kStyleA);
    // Moves the first file to the end, so the styled render now comes before the photo. Taking the
    // first JPEG in the list would return the wrong image.
    std::rotate(asset.files.begin(), asset.files.begin() + 1, asset.files.end());
    auto preview = run(pool, get(cache, blocking, asset, std::nullopt));
    ASSERT_TRUE(preview.ok()) << preview.error().chain();
    EXPECT_EQ(*preview, photo);
}

TEST_F(PreviewTest, AStyledRequestWithoutItsRenderServesTheUnstyledPreview) {
    AssetDataCache cache;
    const auto photo = solid_jpeg(60, 40);
    auto asset = folder.asset("IMG_3.JPG", photo);
    auto styled = run(pool, get(cache, blocking, asset, kStyleA));
    ASSERT_TRUE(styled.ok()) << styled.error().chain();
    EXPECT_EQ(*styled, photo);
    // The fallback is stored as unstyled. Stored under kStyleA it would hide a render added later,
    // since a styled request would hit and not look at the files.
    EXPECT_EQ(keys(cache), (std::vector<StyleKey>{{asset.asset.id, std::nullopt}}));
    EXPECT_FALSE(run(pool, cache.peek(asset.asset, kStyleA)).has_value());
}

TEST_F(PreviewTest, AnAssetWithoutReadableFilesFailsAndCachesNothing) {
    AssetDataCache cache;
    auto asset = folder.asset("IMG_4.JPG", solid_jpeg(8, 8));
    std::filesystem::remove(folder.path("IMG_4.JPG"));
    // Tried with and without a style, because a styled request falls back to the unstyled preview,
    // and here that fails as well.
    for (auto style : {std::optional<base::Uuid>{}, std::optional<base::Uuid>{kStyleA}}) {
        auto r = run(pool, get(cache, blocking, asset, style));
        EXPECT_FALSE(r.ok());
    }
    // A stored failure or an empty entry would keep the request below from reading the restored
    // file.
    EXPECT_TRUE(keys(cache).empty());

    testing::write_file(folder.path("IMG_4.JPG"), solid_jpeg(8, 8));  // the next call retries
    EXPECT_TRUE(run(pool, get(cache, blocking, asset, std::nullopt)).ok());
}

}  // namespace
}  // namespace tavo::engine::cache
