/*
 * Exercises thumbnail requests end to end with real JPEG files in a folder, then the recency rules
 * of two of the caches with fake loaders that count their calls. A request goes through the
 * preview cache and the thumbnail cache, except that a minimum size of 0 is answered from the
 * mini-thumbnail cache. Tests look at both the returned image and the keys or sizes left in the
 * caches, since where a picture is stored decides which later requests hit. Many steps depend on
 * what earlier requests left in memory, so their order matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "engine/cache/image_caches.hpp"
#include "engine/cache/tests/cache_fixtures.hpp"

namespace tavo::engine::cache::thumbnail_cache_test {
namespace {

namespace asio = boost::asio;
using testing::Bytes;
using testing::PhotoFolder;
using testing::run;
using testing::size_of;
using testing::solid_jpeg;
using testing::with_exif;

// The tests ask for this style without giving the photo a render in it, so these requests end on
// the unstyled path.
const base::Uuid kStyle = *base::Uuid::parse("0b5c9e0e-5d55-4c6f-8a0e-6a1f33c2a7d4");

// GoogleTest builds a new fixture for each test, so the three caches start empty and nothing
// carries over between tests. The capacity of 3 keys lets a fourth key force an eviction.
class ThumbnailTest : public ::testing::Test {
  protected:
    base::ThreadPool pool{"thumb-test", 2};
    base::BlockingPool blocking{"thumb-blocking", 4};
    PhotoFolder folder;
    AssetDataCache previews;
    MiniThumbCache mini_thumbs{3};
    ThumbnailCache thumbnails{3};

    // The bundle holds only pointers to the fixture's members, so building it anew for each
    // request still reaches the same cached entries.
    ImageCaches caches() { return ImageCaches{&blocking, &previews, &mini_thumbs, &thumbnails}; }

    base::Result<EncodedImage> thumb(const meta::AssetWithFiles& asset,
                                     std::optional<base::Uuid> style, std::uint32_t min_size) {
        return run(pool, thumbnail(caches(), asset, style, min_size));
    }
    // For requests that must succeed. GoogleTest's ASSERT macros cannot be used in a function that
    // returns a value, so an error is thrown with its full chain and fails the test with the
    // reason visible.
    EncodedImage thumb_ok(const meta::AssetWithFiles& asset, std::optional<base::Uuid> style,
                          std::uint32_t min_size) {
        auto r = thumb(asset, style, min_size);
        if (!r.ok()) throw std::runtime_error(r.error().chain());
        return std::move(*r);
    }
};

// The largest reduction whose longer side still reaches the minimum is chosen. For 4000x3000 and
// 256, 1/8 gives 500, which is enough; for 1000, 1/8 falls short and 1/4 gives exactly 1000; for
// 2500, even 1/2 gives only 2000, so the full size stays.
TEST_F(ThumbnailTest, TheSourceIsReducedWhileDecodingByTheMinimumSize) {
    const auto big = folder.asset("BIG.JPG", solid_jpeg(4000, 3000));
    const auto small = folder.asset("SMALL.JPG", solid_jpeg(600, 400));
    struct Case {
        const meta::AssetWithFiles* asset;
        std::uint32_t min_size;
        std::pair<std::uint32_t, std::uint32_t> size;
    };
    const Case cases[] = {
        {&big, 256, {500, 375}},     // 1/8
        {&big, 1000, {1000, 750}},   // 1/4
        {&big, 2500, {4000, 3000}},  // not reduced
        {&small, 301, {600, 400}},   // below twice the minimum: not reduced
        {&small, 300, {300, 200}},   // 1/2
        {&small, 150, {150, 100}},   // 1/4
        {&small, 1000, {600, 400}},  // larger than the source: the source re-encoded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min_size);
        const auto image = thumb_ok(*c.asset, std::nullopt, c.min_size);
        EXPECT_EQ(size_of(image.data), c.size);
        EXPECT_EQ(image.content_type, "image/jpeg");
        // Thumbnails of a nonzero size leave this field unset, unlike the mini-thumbnail records
        // further down, which can carry it.
        EXPECT_FALSE(image.original_size.has_value());
    }
}

// The stored rotation takes precedence over the EXIF orientation, and 0 is reported when there is
// neither. The picture stays 300x200 in all four cases; a quarter turn applied to the pixels would
// show up as 200x300.
TEST_F(ThumbnailTest, RotationIsReportedAndThePixelsAreNotTurned) {
    struct Case {
        const char* name;
        std::optional<data::Rotation> stored;
        std::uint16_t exif;  // 0: no EXIF block
        std::uint32_t rotation;
    };
    const Case cases[] = {
        {"stored rotation", data::Rotation::CW90, 0, 6},
        {"stored rotation wins over the file's", data::Rotation::CW180, 8, 3},
        {"EXIF orientation when none is stored", std::nullopt, 6, 6},
        {"neither", std::nullopt, 0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto jpeg = solid_jpeg(600, 400);
        if (c.exif != 0) jpeg = with_exif(jpeg, c.exif);
        // The caches live through the whole loop, so each case needs an asset of its own, or it
        // would be answered with the rotation cached for the case before.
        auto asset = folder.asset("R" + std::to_string(++n) + ".JPG", jpeg);
        asset.asset.rotation = c.stored;
        const auto image = thumb_ok(asset, std::nullopt, 256);
        EXPECT_EQ(image.rotation, c.rotation);
        EXPECT_EQ(size_of(image.data), (std::pair<std::uint32_t, std::uint32_t>{300, 200}));
        // the hit carries the same rotation
        EXPECT_EQ(thumb_ok(asset, std::nullopt, 256), image);
    }
}

// Sizes 255, 256 and 257 all decode this photo at 1/2, to 300x200, yet none of them answers for
// another: each request makes and stores its own entry. Three sizes stay below the limit for one
// key, so none is replaced.
TEST_F(ThumbnailTest, OnlyTheExactSizeAnswersAndEachSizeIsKept) {
    const auto asset = folder.asset("S.JPG", solid_jpeg(600, 400));
    const auto at_256 = thumb_ok(asset, std::nullopt, 256);
    std::filesystem::remove(folder.path("S.JPG"));
    // The preview is in memory, so the other sizes are still made, but from it.
    (void)thumb_ok(asset, std::nullopt, 255);
    (void)thumb_ok(asset, std::nullopt, 257);
    const StyleKey key{asset.asset.id, std::nullopt};
    EXPECT_EQ(run(pool, thumbnails.sizes(key)), (std::vector<std::uint32_t>{255, 256, 257}));
    EXPECT_EQ(thumb_ok(asset, std::nullopt, 256), at_256);
}

TEST_F(ThumbnailTest, ManySizesOfOnePhotoKeepAFewEntries) {
    const auto asset = folder.asset("M.JPG", solid_jpeg(600, 400));
    const StyleKey key{asset.asset.id, std::nullopt};
    // The first four sizes fill the key with 100, 101, 102 and 103. Then 104 replaces 103, 105
    // replaces 104, and so on, which leaves 100, 101, 102 and 399.
    for (std::uint32_t size = 100; size < 400; ++size) (void)thumb_ok(asset, std::nullopt, size);
    const auto kept = run(pool, thumbnails.sizes(key));
    EXPECT_EQ(kept.size(), kThumbnailSizesPerKey);
    // The newest size is always kept; a new size replaces the stored one nearest to it.
    EXPECT_EQ(kept.back(), 399u);
    // Traced from 100, 101, 102, 399: 10 replaces 100, 200 replaces 102, 590 replaces 399, 100
    // replaces 101, and 399 replaces 590, which is 191 away while 200 is 199 away.
    for (std::uint32_t size : {10u, 200u, 590u, 100u, 399u})
        (void)thumb_ok(asset, std::nullopt, size);
    const auto spread = run(pool, thumbnails.sizes(key));
    EXPECT_EQ(spread.size(), kThumbnailSizesPerKey);
    EXPECT_EQ(spread, (std::vector<std::uint32_t>{10, 100, 200, 399}));
}

// The lookup uses the requested style but the store uses the style of the picture really made. A
// styled request without a render therefore misses every time, while its result serves unstyled
// requests.
TEST_F(ThumbnailTest, AStyleWithoutARenderGivesTheUnstyledThumbnailStoredUnstyled) {
    // The capture has to exist before the first request, since the miss messages are counted at
    // the end.
    base::log::ScopedCapture capture;
    const auto asset = folder.asset("ST.JPG", solid_jpeg(600, 400));
    const auto styled = thumb_ok(asset, kStyle, 200);
    EXPECT_EQ(run(pool, thumbnails.keys()),
              (std::vector<StyleKey>{{asset.asset.id, std::nullopt}}));
    const auto again = thumb_ok(asset, kStyle, 200);
    const auto plain = thumb_ok(asset, std::nullopt, 200);
    EXPECT_EQ(styled.data, plain.data);
    const auto id = asset.asset.id.to_hyphenated();
    const auto styled_miss = "Asset thumbnail cache miss for " + id + " (style Some(" +
                             kStyle.to_hyphenated() + "), min_size=200)";
    // Both styled requests miss, the second one too, because the first stored its picture under no
    // style. The plain request that follows is the hit.
    std::size_t styled_misses = 0;
    for (const auto& record : capture->records())
        if (record.message == styled_miss) ++styled_misses;
    EXPECT_EQ(styled_misses, 2u);
    EXPECT_TRUE(capture->contains(base::log::Level::Trace, "Asset thumbnail cache hit for " + id +
                                                               " (style None, min_size=200)"));
}

TEST_F(ThumbnailTest, FailuresAre404AndNothingIsCached) {
    const auto full = solid_jpeg(600, 400);
    const Bytes truncated(full.begin(), full.begin() + 40);  // cut inside its header
    auto asset = folder.asset("BAD.JPG", truncated);
    const auto expected = "Failed to generate thumbnail for asset " + asset.asset.path + " (" +
                          asset.asset.id.to_simple() + ")";
    // The two sizes fail along different paths: 0 in the mini-thumbnail cache, 256 when the
    // truncated preview is scaled. The caller must get the same message and status from both.
    for (std::uint32_t min_size : {0u, 256u}) {
        SCOPED_TRACE(min_size);
        auto r = thumb(asset, std::nullopt, min_size);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), expected);
        EXPECT_EQ(r.error().status(), 404);
        ASSERT_NE(r.error().cause(), nullptr);  // the cause is kept
    }
    EXPECT_TRUE(run(pool, thumbnails.keys()).empty());
    EXPECT_TRUE(run(pool, mini_thumbs.keys()).empty());

    // The bad preview stays in memory until the asset's images are purged; then the whole
    // file gives the thumbnail.
    run(pool, purge_asset_images(caches(), asset.asset.id));
    testing::write_file(folder.path("BAD.JPG"), full);
    EXPECT_EQ(size_of(thumb_ok(asset, std::nullopt, 256).data),
              (std::pair<std::uint32_t, std::uint32_t>{300, 200}));
}

TEST_F(ThumbnailTest, SizeZeroServesTheMiniThumbnailWhateverTheStyle) {
    // The embedded thumbnail has its own size and colour, so comparing bytes shows that it was
    // served as it is and not made from the main picture.
    const auto exif_thumb = solid_jpeg(160, 120, 0, 255, 0);
    const auto asset = folder.asset("MT.JPG", with_exif(solid_jpeg(640, 480), 6, exif_thumb));
    const auto first = thumb_ok(asset, kStyle, 0);
    EXPECT_EQ(first.data, exif_thumb);
    EXPECT_EQ(first.content_type, "image/jpeg");
    EXPECT_EQ(first.rotation, 6u);
    // Size 0 must leave the thumbnail cache alone, otherwise such requests would take up its keys.
    EXPECT_TRUE(run(pool, thumbnails.keys()).empty());

    // Cached: the record is the same, even after the photo file changed on disk.
    testing::write_file(folder.path("MT.JPG"),
                        with_exif(solid_jpeg(640, 480), 1, solid_jpeg(80, 60)));
    // The first request named a style and this one names none; the equal record shows that the
    // style plays no part in the mini-thumbnail's key.
    EXPECT_EQ(thumb_ok(asset, std::nullopt, 0), first);

    // Purging the asset's images reads the new file.
    run(pool, purge_asset_images(caches(), asset.asset.id));
    const auto fresh = thumb_ok(asset, std::nullopt, 0);
    EXPECT_EQ(size_of(fresh.data), (std::pair<std::uint32_t, std::uint32_t>{80, 60}));
    EXPECT_EQ(fresh.rotation, 1u);
}

// Both sizes of the first photo sit under one key, so the purge takes them together. It must also
// drop the preview, or the next thumbnail would be made from the old bytes.
TEST_F(ThumbnailTest, PurgeDropsEveryStyleAndSizeOfOneAssetOnly) {
    const auto a = folder.asset("A.JPG", solid_jpeg(300, 200));
    const auto b = folder.asset("B.JPG", solid_jpeg(300, 200));
    (void)thumb_ok(a, std::nullopt, 100);
    (void)thumb_ok(b, std::nullopt, 100);
    (void)thumb_ok(a, std::nullopt, 50);
    run(pool, purge_asset_images(caches(), a.asset.id));
    EXPECT_EQ(run(pool, thumbnails.keys()), (std::vector<StyleKey>{{b.asset.id, std::nullopt}}));
    EXPECT_EQ(run(pool, previews.keys()), (std::vector<StyleKey>{{b.asset.id, std::nullopt}}));
}

// Recency of the thumbnail cache, with generation counted: keys of capacity 3.
TEST_F(ThumbnailTest, StoresRefreshAKeyAndReadsDoNot) {
    // Atomic because the generator runs on the pool's threads while the test thread reads the
    // count.
    std::atomic<int> generated{0};
    auto get = [&](int n, std::uint32_t min_size) {
        data::Asset asset;
        asset.id = base::Uuid(base::Uuid::Bytes{static_cast<std::uint8_t>(n)});
        RotationReader rotation = []() -> asio::awaitable<std::uint32_t> { co_return 0; };
        // Capturing locals by reference is fine here because the request is run to its end before
        // this helper returns.
        ThumbGenerator generate = [&]() -> asio::awaitable<base::Result<GeneratedThumb>> {
            ++generated;
            co_return GeneratedThumb{EncodedImage::jpeg({1}), std::nullopt};
        };
        (void)run(pool, thumbnails.get(asset, std::nullopt, min_size, rotation, generate));
        return asset.id;
    };
    (void)get(1, 10);  // a, the oldest store
    const auto b = get(2, 10);
    const auto c = get(3, 10);
    (void)get(1, 10);  // a hit: a stays the oldest store
    EXPECT_EQ(generated, 3);
    const auto d = get(4, 10);  // evicts a with all its sizes
    // Keys are listed from the oldest store to the newest, so this checks the order of eviction as
    // well as the contents.
    EXPECT_EQ(run(pool, thumbnails.keys()),
              (std::vector<StyleKey>{{b, std::nullopt}, {c, std::nullopt}, {d, std::nullopt}}));
    (void)get(2, 20);  // another size refreshes b
    (void)get(5, 10);  // so c goes
    // Storing size 20 moved the second key behind the fourth, giving the order 3, 4, 2. The fifth
    // key then pushed out the third.
    EXPECT_EQ(run(pool, thumbnails.keys()),
              (std::vector<StyleKey>{{d, std::nullopt},
                                     {b, std::nullopt},
                                     {base::Uuid(base::Uuid::Bytes{5}), std::nullopt}}));
    // Seven requests and six generations: only the repeated request for the first key was a hit.
    EXPECT_EQ(generated, 6);
}

// Recency of the mini-thumbnail cache, with a counting loader: capacity 3.
TEST_F(ThumbnailTest, MiniThumbnailsAreEvictedByStoreOrder) {
    std::atomic<int> loads{0};
    bool fail = false;
    auto get = [&](int n) {
        data::Asset asset;
        asset.id = base::Uuid(base::Uuid::Bytes{static_cast<std::uint8_t>(n)});
        // The number is captured by value and the counter and flag by reference, so a later change
        // of the flag affects the loaders that follow.
        MiniThumbLoader loader = [&, n]() -> asio::awaitable<base::Result<EncodedImage>> {
            ++loads;
            if (fail) co_return base::Error("No image with mini thumbnail found");
            EncodedImage image = EncodedImage::jpeg({static_cast<std::uint8_t>(n)});
            // Size and rotation get values that are not defaults, so comparing whole records would
            // reveal a field lost in the cache.
            image.original_size = {{6000, 4000}};
            image.rotation = 8;
            co_return image;
        };
        return run(pool, mini_thumbs.get(asset, loader));
    };
    const auto first = get(1);
    ASSERT_TRUE(first.ok());
    (void)get(2);
    (void)get(3);
    EXPECT_EQ(get(1)->data, Bytes{1});  // a hit, with every field as loaded
    EXPECT_EQ(*get(1), *first);
    EXPECT_EQ(loads, 3);
    (void)get(4);  // evicts 1, stored longest ago
    EXPECT_EQ(run(pool, mini_thumbs.keys()).front(), base::Uuid(base::Uuid::Bytes{2}));

    fail = true;  // errors are not stored, and every request tries again
    EXPECT_FALSE(get(9).ok());
    EXPECT_FALSE(get(9).ok());
    // Four successful loads plus two failed ones; a stored error would have left the count at 5.
    EXPECT_EQ(loads, 6);
    EXPECT_EQ(run(pool, mini_thumbs.keys()).size(), 3u);
}

// These caches are singletons shared by the whole process, so the test reads only capacities and
// addresses and stores nothing that another test could see.
TEST(ProcessWideCaches, HaveTheirCapacities) {
    EXPECT_EQ(AssetDataCache::shared().capacity(), 100u);
    EXPECT_EQ(MiniThumbCache::shared().capacity(), 5000u);
    EXPECT_EQ(ThumbnailCache::shared().capacity(), 3000u);
    base::BlockingPool blocking("shared-test", 1);
    // The blocking pool comes from the caller while the caches are the shared ones, so the pool
    // must live as long as the bundle is used.
    const auto caches = ImageCaches::shared(blocking);
    EXPECT_EQ(caches.previews, &AssetDataCache::shared());
    EXPECT_EQ(caches.thumbnails, &ThumbnailCache::shared());
}

}  // namespace
}  // namespace tavo::engine::cache::thumbnail_cache_test
