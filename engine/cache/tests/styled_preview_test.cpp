// Styled previews and styled thumbnails: the reference image probe, the styled loader of
// the asset data cache and the styled branch of thumbnail generation, over generated JPEGs
// in a temporary photo folder and edit folder.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/cache/image_caches.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/cache/preview.hpp"
#include "engine/cache/styled_preview.hpp"
#include "engine/cache/tests/cache_fixtures.hpp"
#include "engine/sentry_util/tests/recording_client.hpp"
#include "image/util.hpp"

namespace tavo::engine::cache {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::log::Level;
using testing::Bytes;
using testing::PhotoFolder;
using testing::run;
using testing::size_of;
using testing::solid_jpeg;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// The two ids differ in their last digit only, so nothing short of a full comparison tells the
// styles apart.
const base::Uuid kStyle = *base::Uuid::parse("6f1c3a52-0d7e-4a43-9b7a-2f1f6b7de001");
const base::Uuid kOtherStyle = *base::Uuid::parse("6f1c3a52-0d7e-4a43-9b7a-2f1f6b7de002");
const Bytes kNotAJpeg{'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};

// The mean colour of a JPEG. Summed through a pointer: this file is built without
// optimisation, where a subscript per byte of a full-size photo took seconds.
std::array<double, 3> mean_colour(const Bytes& jpeg) {
    auto img = image::decode_jpeg_scaled(jpeg, std::nullopt);
    if (!img.ok()) throw std::runtime_error(img.error().chain());
    // 64 bits are needed: a 6000x4000 photo has 24 million pixels, and a channel at 200 sums to
    // 4.8 billion, past the 32-bit limit of about 4.29 billion.
    std::uint64_t red = 0, green = 0, blue = 0;
    const std::uint8_t* p = img->pixels.data();
    // Dividing and multiplying by 3 rounds down to whole pixels, so that p, moving in steps of 3,
    // lands exactly on end.
    for (const std::uint8_t* end = p + img->pixels.size() / 3 * 3; p != end; p += 3) {
        red += p[0];
        green += p[1];
        blue += p[2];
    }
    const std::array<double, 3> sum{static_cast<double>(red), static_cast<double>(green),
                                    static_cast<double>(blue)};
    // An image without pixels would give 0/0, which is NaN, and no EXPECT_NEAR accepts that.
    const double n = static_cast<double>(img->pixels.size() / 3);
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

// Fixture for all the tests below: real files in temporary folders, the standard render functions,
// and one set of caches per test. Tests steer the outcome by resetting the settings, deleting
// files, or replacing single functions in bgu before they make a request.
class StyledTest : public ::testing::Test {
  protected:
    base::ThreadPool pool{"styled-test", 2};
    base::BlockingPool blocking{"styled-blocking", 4};
    PhotoFolder folder;
    tavo::db::testing::TempDir edit_dir;
    // Read by the callback in bgu at each call, so a test can reset it after construction and the
    // next request sees the change.
    std::optional<EditSettings> settings = EditSettings{edit_dir.path()};
    // Atomic because the callback can run on a pool thread while the test thread reads the count.
    std::atomic<int> settings_reads{0};
    BguServices bgu = services();
    AssetDataCache previews;
    MiniThumbCache mini_thumbs{3};
    ThumbnailCache thumbnails{3};

    // The engine's renders, with the settings of this test.
    BguServices services() {
        // Only the settings lookup is replaced; the upsampling and thumbnail functions stay the
        // standard ones unless a test swaps them. The lambda keeps this, so the services must not
        // outlive the fixture.
        BguServices s = BguServices::standard();
        s.edit_settings = [this] {
            ++settings_reads;
            return settings;
        };
        return s;
    }

    // An asset of a project whose own photo is `photo` and whose render in kStyle is
    // `styled` (an entry for a missing file when absent).
    meta::AssetWithFiles styled_asset(const std::string& name, const Bytes& photo,
                                      const std::optional<Bytes>& styled) {
        auto asset = folder.asset(name + ".JPG", photo);
        // The reference path is built from the project and asset ids, so a new project id keeps a
        // reference written for one case from being found by the next, even when both use the same
        // file name.
        asset.asset.project_id = base::Uuid::new_v4();
        folder.add_file(asset, name + ".styled.jpg", data::FileType::JPEG, styled, kStyle);
        return asset;
    }
    // Takes the path from the library's own function, so the tests do not fix a folder layout of
    // their own.
    fs::path reference_path(const meta::AssetWithFiles& asset) {
        return cache::bgu_reference_path(edit_dir.path(), asset.asset.project_id, asset.asset.id);
    }
    void write_reference(const meta::AssetWithFiles& asset, const Bytes& bytes) {
        fs::create_directories(reference_path(asset).parent_path());
        testing::write_file(reference_path(asset), bytes);
    }

    // An empty result stands for a missing reference as well as a refused or unreadable one; only
    // the log tells them apart.
    std::optional<Bytes> reference(const meta::AssetWithFiles& asset) {
        return run(pool, load_bgu_reference(blocking, asset.asset, bgu));
    }
    // Goes through the fixture's shared cache, so a second call in the same test can be answered
    // from what the first one stored.
    base::Result<Bytes> preview(const meta::AssetWithFiles& asset,
                                std::optional<base::Uuid> style) {
        return run(pool, get(previews, blocking, asset, style, bgu));
    }
    std::vector<StyleKey> preview_keys() { return run(pool, previews.keys()); }
    // Bundles pointers to the fixture's members without owning them. A caller may redirect a
    // pointer in its copy, as the fallback test does with the thumbnail cache.
    ImageCaches caches() {
        return ImageCaches{&blocking, &previews, &mini_thumbs, &thumbnails, &bgu};
    }
    base::Result<EncodedImage> thumb(const meta::AssetWithFiles& asset, std::uint32_t min_size) {
        return run(pool, thumbnail(caches(), asset, kStyle, min_size));
    }
};

TEST_F(StyledTest, AReferenceIsUsedOnlyWhenItsLongEdgeIsFullSize) {
    struct Case {
        const char* name;
        std::optional<Bytes> bytes;  // absent: no file
        bool accepted;
        // Null means that no warning at all may be logged.
        const char* warning;  // after the path
    };
    // The limit applies to the longer side, whichever it is: 1500x1000 passes by its width,
    // 1000x1600 by its height, and 1499x1000 is refused for one pixel. A file whose size cannot be
    // read gets the same warning as one that is too small.
    const Case cases[] = {
        {"landscape 1500x1000", solid_jpeg(1500, 1000), true, nullptr},
        {"portrait 1000x1600", solid_jpeg(1000, 1600), true, nullptr},
        {"1499x1000", solid_jpeg(1499, 1000), false,
         " is not full size, falling back to camera preview"},
        {"not a JPEG", kNotAJpeg, false, " is not full size, falling back to camera preview"},
        {"no file", std::nullopt, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture per case, so a warning from an earlier row cannot spoil the count of zero
        // below.
        base::log::ScopedCapture capture;
        const auto asset = styled_asset("REF", solid_jpeg(8, 8), std::nullopt);
        if (c.bytes) write_reference(asset, *c.bytes);
        const auto got = reference(asset);
        EXPECT_EQ(got.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*got, *c.bytes);
        }
        if (c.warning) {
            EXPECT_TRUE(capture->contains(
                Level::Warn, "BGU reference at " + reference_path(asset).string() + c.warning));
        } else {
            // A reference that does not exist is an ordinary state and passes silently.
            EXPECT_EQ(capture->count(Level::Warn), 0u);
        }
        EXPECT_TRUE(fs::exists(reference_path(asset)) == c.bytes.has_value());  // left on disk
    }
}

TEST_F(StyledTest, AnUnreadableReferenceWarnsAndIsReportedOnEveryRequest) {
    sentry_util::testing::ScopedRecordingClient reports;
    base::log::ScopedCapture capture;
    const auto asset = styled_asset("DIR", solid_jpeg(8, 8), std::nullopt);
    // Opening or reading a folder as a file fails with an error other than not found, which is
    // what separates this case from the silent missing file.
    fs::create_directories(reference_path(asset));  // a folder where the file should be
    EXPECT_FALSE(reference(asset).has_value());
    EXPECT_FALSE(reference(asset).has_value());
    const auto warning = "BGU reference unreadable at " + reference_path(asset).string() +
                         ": Is a directory (os error 21), falling back to camera preview";
    std::size_t warnings = 0;
    // Counted by hand, since contains would be satisfied by one matching record and the point is
    // that the second request warns again.
    for (const auto& record : capture->records())
        if (record.level == Level::Warn && record.message == warning) ++warnings;
    EXPECT_EQ(warnings, 2u);
    // The reports carry the bare system error; the path appears only in the log line.
    EXPECT_EQ(reports->reports(), (std::vector<std::string>{"Is a directory (os error 21)",
                                                            "Is a directory (os error 21)"}));
}

TEST_F(StyledTest, BeforeTheSettingsAreRecordedNoReferenceIsLookedFor) {
    sentry_util::testing::ScopedRecordingClient reports;
    base::log::ScopedCapture capture;
    const auto asset = styled_asset("EARLY", solid_jpeg(8, 8), std::nullopt);
    fs::create_directories(reference_path(asset));  // touching it would warn
    settings.reset();
    EXPECT_FALSE(reference(asset).has_value());
    // The settings were asked for exactly once, so the empty result comes from their absence and
    // not from a lookup that was skipped.
    EXPECT_EQ(settings_reads.load(), 1);
    EXPECT_EQ(capture->count(Level::Warn), 0u);
    EXPECT_TRUE(reports->reports().empty());
}

TEST_F(StyledTest, ASmallRenderIsUpsampledToItsGuideAndCachedUnderItsStyle) {
    // A red render of a grey photo: the look reaches every pixel of the full size.
    const auto asset = styled_asset("UP", solid_jpeg(6000, 4000, 128, 128, 128),
                                    solid_jpeg(512, 341, 200, 40, 40));
    // The guide is the photo's own preview, as no reference was written. Its long edge of 6000
    // exceeds the render's 512, so upsampling runs: the size comes from the grey guide and the
    // colour from the red render.
    auto got = preview(asset, kStyle);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(size_of(*got), (Size{6000, 4000}));
    const auto colour = mean_colour(*got);
    // The tolerance of 4 leaves room for JPEG loss and grid interpolation, while the guide's 128
    // is far outside it in each channel.
    EXPECT_NEAR(colour[0], 200, 4);
    EXPECT_NEAR(colour[1], 40, 4);
    EXPECT_NEAR(colour[2], 40, 4);
    // Under the style; the photo's own preview, which guided it, under no style.
    auto cached = run(pool, previews.peek(asset.asset, kStyle));
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, *got);
    EXPECT_TRUE(run(pool, previews.peek(asset.asset, std::nullopt)).has_value());
}

TEST_F(StyledTest, TheReferenceGuidesInsteadOfTheCameraPreview) {
    const auto asset = styled_asset("REFGUIDE", solid_jpeg(800, 533), solid_jpeg(400, 267));
    // A long edge of 1600 passes the full size check. The output size then shows which guide was
    // used: 1600x1067 for the reference, where the camera preview would have given 800x533.
    write_reference(asset, solid_jpeg(1600, 1067));
    auto got = preview(asset, kStyle);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(size_of(*got), (Size{1600, 1067}));
    // The camera preview was never loaded.
    EXPECT_EQ(preview_keys(), (std::vector<StyleKey>{{asset.asset.id, kStyle}}));
}

TEST_F(StyledTest, StyledPreviewOutcomes) {
    const auto full = solid_jpeg(4000, 3000, 10, 200, 10);
    struct Case {
        const char* name;
        std::optional<Bytes> photo;                 // absent: the photo file is missing
        std::vector<std::optional<Bytes>> renders;  // kStyle entries in order; absent: missing
        std::optional<Bytes> served;                // absent: an error
        // The key the served bytes must be cached under; absent means under no style, as for a
        // photo's own preview.
        std::optional<base::Uuid> stored_style;
        const char* error;
        // A line the log must contain; null sets no expectation.
        const char* debug;
    };
    // Turned against the 4000x3000 render on purpose: both long edges are 4000, so the render
    // counts as full size although width and height differ.
    const auto portrait = solid_jpeg(3000, 4000);
    const auto first = solid_jpeg(300, 200, 250, 0, 0);
    const auto second = solid_jpeg(300, 200, 0, 0, 250);
    // The same size as the two renders, so no upsampling runs and the served bytes can be compared
    // exactly. The three colours tell which file was served.
    const auto photo = solid_jpeg(300, 200, 90, 90, 90);
    // A missing render and a corrupt one part ways here: the missing one falls back to the photo,
    // while the corrupt one is an error even though the photo is readable. With no photo to guide
    // it, a 64x48 render is served at that size.
    const Case cases[] = {
        {"equal long edges: the render as it is",
         portrait,
         {full},
         full,
         kStyle,
         nullptr,
         "Styled image is already full resolution (4000x3000 vs 3000x4000), skipping BGU"},
        {"the first render in the style", photo, {first, second}, first, kStyle, nullptr, nullptr},
        {"no guide: the render as read, however small",
         std::nullopt,
         {solid_jpeg(64, 48)},
         solid_jpeg(64, 48),
         kStyle,
         nullptr,
         nullptr},
        {"render missing: the unstyled preview",
         photo,
         {std::nullopt},
         photo,
         std::nullopt,
         nullptr,
         "Styled JPEG not available, returning unstyled original preview"},
        {"no render in the style at all",
         photo,
         {},
         photo,
         std::nullopt,
         nullptr,
         "Styled JPEG not available, returning unstyled original preview"},
        {"nothing readable",
         std::nullopt,
         {std::nullopt},
         std::nullopt,
         std::nullopt,
         "No styled JPEG or unstyled original available for asset",
         nullptr},
        {"corrupt render header",
         photo,
         {kNotAJpeg},
         std::nullopt,
         std::nullopt,
         "Failed to get styled image dimensions",
         nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::log::ScopedCapture capture;
        // A fresh cache per case, so whatever peek finds was put there by this case.
        AssetDataCache cache;
        const std::string name = "CASE" + std::to_string(++n);
        auto asset = folder.asset(name + ".JPG", c.photo.value_or(Bytes{}));
        // The file is removed after the asset is built, so the asset still lists a photo that
        // cannot be read.
        if (!c.photo) fs::remove(folder.path(name + ".JPG"));
        // An entry without a style and one of another style never serve a styled request.
        folder.add_file(asset, name + ".other.jpg", data::FileType::JPEG, second, kOtherStyle);
        int r = 0;
        // Renders are added in table order as s1, s2 and so on; the row with two of them relies on
        // it, expecting the first.
        for (const auto& render : c.renders)
            folder.add_file(asset, name + ".s" + std::to_string(++r) + ".jpg", data::FileType::JPEG,
                            render, kStyle);
        auto got = run(pool, get(cache, blocking, asset, kStyle, bgu));
        if (c.served) {
            ASSERT_TRUE(got.ok()) << got.error().chain();
            EXPECT_EQ(*got, *c.served);
            EXPECT_EQ(run(pool, cache.peek(asset.asset, c.stored_style)), c.served);
            // The fallback must not be filed under the style. If it were, later requests would
            // keep getting the unstyled photo after the render had arrived.
            if (!c.stored_style) {
                EXPECT_FALSE(run(pool, cache.peek(asset.asset, kStyle)));
            }
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(), c.error);
            // The message is the outer description only; the underlying error must stay attached
            // as its cause.
            EXPECT_NE(got.error().cause(), nullptr);
            EXPECT_FALSE(run(pool, cache.peek(asset.asset, kStyle)).has_value());
        }
        if (c.debug) {
            EXPECT_TRUE(capture->contains(Level::Debug, c.debug));
        }
    }
}

TEST_F(StyledTest, AMissingRenderIsLookedForAgainOnTheNextRequest) {
    base::log::ScopedCapture capture;
    const auto photo = solid_jpeg(300, 200);
    const auto asset = styled_asset("AGAIN", photo, std::nullopt);
    // This request falls back to the photo and caches it under no style. That leaves the style's
    // entry empty, which is why the next request goes to disk again.
    ASSERT_TRUE(preview(asset, kStyle).ok());
    // The same size as the photo, so the render is served byte for byte once it is there.
    const auto render = solid_jpeg(300, 200, 0, 0, 255);
    testing::write_file(folder.path("AGAIN.styled.jpg"), render);  // the render arrives
    auto second = preview(asset, kStyle);
    ASSERT_TRUE(second.ok()) << second.error().chain();
    EXPECT_EQ(*second, render);
    EXPECT_TRUE(capture->contains(
        Level::Debug, "Styled JPEG not available at " + folder.path("AGAIN.styled.jpg").string()));
}

TEST_F(StyledTest, UpsamplingFailuresAreReturnedWithoutFallback) {
    bgu.upsample = [](base::BlockingPool&, JpegBytes,
                      JpegBytes) -> asio::awaitable<base::Result<JpegBytes>> {
        co_return base::Error("Failed to apply BGU upsampling");
    };
    // The photo's long edge of 600 against the render's 300 makes the upsampling step necessary;
    // with equal edges the replaced function would never be called.
    const auto asset = styled_asset("FAIL", solid_jpeg(600, 400), solid_jpeg(300, 200));
    auto got = preview(asset, kStyle);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Failed to apply BGU upsampling");
    // A failed request leaves no entry, so the error is not remembered in the cache.
    EXPECT_FALSE(run(pool, previews.peek(asset.asset, kStyle)).has_value());
}

TEST_F(StyledTest, TheStyledLoaderHoldsNoCacheLockWhileItWorks) {
    // The render step stores into the same cache, which needs the exclusive hold: a hold
    // kept across the loader would never let it through.
    const auto other = folder.asset("OTHER.JPG", solid_jpeg(40, 30));
    // The closure holds other by reference and is stored in bgu, so both must stay alive until the
    // coroutine has finished; the blocking run in preview sees to that.
    bgu.upsample = [this, &other](base::BlockingPool&, JpegBytes styled,
                                  JpegBytes) -> asio::awaitable<base::Result<JpegBytes>> {
        auto storing =
            previews.cache_get(other.asset, std::nullopt, unstyled_loader(blocking, other));
        // Waits for a store into the very cache whose loader is running. It can only finish if the
        // outer request has let go of the lock.
        auto stored = co_await std::move(storing);
        if (!stored.ok()) co_return std::move(stored).error();
        // Hands the render back unscaled, as this test is about the locking and checks no size.
        co_return styled;
    };
    const auto asset = styled_asset("NEST", solid_jpeg(600, 400), solid_jpeg(300, 200));
    auto got = preview(asset, kStyle);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_TRUE(run(pool, previews.peek(other.asset, std::nullopt)).has_value());
    // Both entries are needed as proof: the inner store went through while the outer load was
    // under way, and the outer result was stored after it.
    EXPECT_TRUE(run(pool, previews.peek(asset.asset, kStyle)).has_value());
}

TEST_F(StyledTest, AStyledThumbnailIsRenderedThroughTheGridAndStoredUnderItsStyle) {
    const auto asset = styled_asset("TH", solid_jpeg(1600, 1200, 128, 128, 128),
                                    solid_jpeg(400, 300, 30, 60, 220));
    auto got = thumb(asset, 200);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    // 1600x1200 reduced to an eighth is 200x150, so here the requested 200 is met by the long
    // edge.
    EXPECT_EQ(size_of(got->data), (Size{200, 150}));
    const auto colour = mean_colour(got->data);
    // Blue is 220 in the render and 128 in the photo, so this shows that the render's look reached
    // the thumbnail.
    EXPECT_NEAR(colour[2], 220, 4);
    EXPECT_EQ(run(pool, thumbnails.keys()), (std::vector<StyleKey>{{asset.asset.id, kStyle}}));
    // The original was read from the photo file, not through the preview cache.
    EXPECT_TRUE(preview_keys().empty());
}

TEST_F(StyledTest, StyledThumbnailFallbacks) {
    const auto render = solid_jpeg(400, 300, 30, 60, 220);
    const auto photo = solid_jpeg(1600, 1200, 128, 128, 128);
    struct Case {
        const char* name;
        bool photo_missing;
        bool render_missing;
        bool grid_fails;
        // The thumbnail's cache key: no style when the photo was used, kStyle when the render was
        // scaled.
        std::optional<base::Uuid> stored_style;
        double blue;  // the look: the render's 220, the photo's 128
        Level level;
        const char* message;  // the start of the log line
    };
    // Only the failing grid logs a warning; a missing file on either side is logged at debug
    // level. In all three rows the request still succeeds.
    const Case cases[] = {
        {"render unreadable: the unstyled thumbnail", false, true, false, std::nullopt, 128,
         Level::Debug, "Styled JPEG not available at "},
        {"no unstyled original: the render scaled", true, false, false, kStyle, 220, Level::Debug,
         "Unstyled original unavailable for thumb BGU ("},
        {"the grid fails: the render scaled", false, false, true, kStyle, 220, Level::Warn,
         "Thumb BGU failed for "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::log::ScopedCapture capture;
        ThumbnailCache cache{3};
        // Fails on demand for the grid row and otherwise passes the call on to the standard
        // function, so the other two rows run the real code.
        bgu.thumb = [&c](std::span<const std::uint8_t> original,
                         std::span<const std::uint8_t> styled,
                         std::uint32_t min_size) -> base::Result<JpegBytes> {
            if (c.grid_fails) return base::Error("Failed to apply BGU upsampling");
            return BguServices::standard().thumb(original, styled, min_size);
        };
        const std::string name = "FB" + std::to_string(++n);
        // Both files are written first and removed afterwards, so the asset keeps its entries for
        // them.
        const auto asset = styled_asset(name, photo, render);
        if (c.photo_missing) fs::remove(folder.path(name + ".JPG"));
        if (c.render_missing) fs::remove(folder.path(name + ".styled.jpg"));
        // The local variable hides the method of the same name already in its own initialiser, so
        // this-> is needed.
        auto caches = this->caches();
        // Points the copy at this case's cache, so the keys checked below hold this one thumbnail
        // and nothing from an earlier row.
        caches.thumbnails = &cache;
        auto got = run(pool, thumbnail(caches, asset, kStyle, 200));
        ASSERT_TRUE(got.ok()) << got.error().chain();
        EXPECT_EQ(size_of(got->data), (Size{200, 150}));  // 1600 and 400 both reduced
        // The size is the same whether the photo or the render was reduced, so the colour has to
        // tell which one was served.
        EXPECT_NEAR(mean_colour(got->data)[2], c.blue, 4);
        EXPECT_EQ(run(pool, cache.keys()),
                  (std::vector<StyleKey>{{asset.asset.id, c.stored_style}}));
        bool logged = false;
        // Only the start is compared, because the rest of the line holds paths and errors that
        // vary by case.
        for (const auto& record : capture->records())
            logged |= record.level == c.level && record.message.starts_with(c.message);
        EXPECT_TRUE(logged);
    }
    // The warning names the render and the error in full.
    base::log::ScopedCapture capture;
    bgu.thumb = [](std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                   std::uint32_t) -> base::Result<JpegBytes> {
        return base::Error("Failed to apply BGU upsampling");
    };
    const auto asset = styled_asset("WARN", photo, render);
    // The request must succeed in spite of the failing grid, since scaling the render takes over.
    ASSERT_TRUE(thumb(asset, 200).ok());
    EXPECT_TRUE(capture->contains(Level::Warn, "Thumb BGU failed for " +
                                                   folder.path("WARN.styled.jpg").string() +
                                                   ": Failed to apply BGU upsampling. Falling "
                                                   "back to scaling the styled JPEG."));
}

TEST_F(StyledTest, AStyledThumbnailWhoseRenderTaskDiesFailsAndCachesNothing) {
    bgu.thumb = [](std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                   std::uint32_t) -> base::Result<JpegBytes> {
        // Throwing is not the same as returning an error: an error from this function falls back
        // to the scaled render, while an exception fails the whole request with status 404.
        throw std::runtime_error("render crashed");
    };
    const auto asset = styled_asset("DIES", solid_jpeg(600, 400), solid_jpeg(300, 200));
    auto got = thumb(asset, 100);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().status(), 404);
    // Nothing is stored under either key, so no partial or fallback thumbnail stays behind.
    EXPECT_TRUE(run(pool, thumbnails.keys()).empty());
}

TEST_F(StyledTest, ThumbnailSourcesComeBackAsTheyCameAndSilently) {
    base::log::ScopedCapture capture;
    const auto asset = styled_asset("SRC", solid_jpeg(60, 40), std::nullopt);
    // The render was never written, and now the photo is gone too, so both reads fail.
    fs::remove(folder.path("SRC.JPG"));
    auto sources =
        run(pool, load_thumb_bgu_sources(blocking, asset, folder.path("SRC.styled.jpg"), bgu));
    // Each source carries its own error, which leaves it to the caller to choose a fallback and
    // what to log.
    EXPECT_FALSE(sources.styled.ok());
    EXPECT_FALSE(sources.original.ok());
    // Only records with the cache's own target are ruled out; other parts may log what they like.
    for (const auto& record : capture->records()) EXPECT_NE(record.target, kCacheTarget);
}

}  // namespace
}  // namespace tavo::engine::cache
