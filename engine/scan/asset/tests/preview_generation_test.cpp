/*
 * Runs preview generation against a real database, temporary folders and in-memory caches, and
 * checks what it leaves behind. A test adds a photo to the project, passes the returned group to
 * generate with an environment from the fixture, and waits for the result through run_sync. It
 * then looks at the file on disk, the rows in `files`, the events sent and the in-memory caches.
 * Environments are built anew for each call but point at the same fixture members, so effects of
 * one call are visible to the next. A null disk cache switches the output to the photo's own
 * folder.
 */
#include "engine/scan/asset/preview_generation.hpp"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/disk_preview_cache.hpp"
#include "engine/cache/mini_thumb_cache.hpp"
#include "engine/cache/thumbnail_cache.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/scan/asset/tests/preview_test_support.hpp"
#include "image/util.hpp"

namespace tavo::engine::scan::asset {
namespace {

namespace fs = std::filesystem;
using testing::dng_bytes;
using testing::EventLog;
using ::testing::HasSubstr;
using testing::PhotoProject;
using testing::run_sync;
using Bytes = std::vector<std::uint8_t>;

// The encoder's result is dereferenced at once, so w and h must describe an image it can encode.
Bytes jpeg(std::uint32_t w, std::uint32_t h) {
    return *image::encode_jpeg(
        image::Rgb8Image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 128)}, 80);
}

class PreviewGenerationTest : public ::testing::Test {
  protected:
    // The environment holds plain pointers to the fixture's caches, so it must not be used after
    // the test ends.
    std::shared_ptr<const PreviewEnv> env(std::shared_ptr<cache::DiskPreviewCache> cache,
                                          const std::function<void(PreviewEnv&)>& tweak = {}) {
        PreviewEnv extra{.pool = project.db.pool()};
        // The tweak runs before the fixture's own assignments: it can replace a hook such as
        // render_raw, but a cache or notifier it sets is overwritten below.
        if (tweak) tweak(extra);
        extra.preview_cache = std::move(cache);
        extra.events = events.notifier;
        extra.previews = &previews;
        extra.thumbnails = &thumbnails;
        extra.mini_thumbs = &mini_thumbs;
        return PreviewEnv::with_defaults(std::move(extra));
    }
    // Each call makes a new cache object over the same folder, so files written through an earlier
    // one are still there. The default target leaves ample room for these small previews; a tiny
    // one such as 16 forces a refusal.
    std::shared_ptr<cache::DiskPreviewCache> cache(std::uint64_t target = 1 << 30) {
        return std::make_shared<cache::DiskPreviewCache>(cache_dir.path() / "previews", target);
    }

    PhotoProject project;
    // Separate from project.folder, so a test can tell a cached preview from one written beside
    // the photo.
    libraw::testing::TempDir cache_dir;
    EventLog events;
    cache::AssetDataCache previews;
    cache::ThumbnailCache thumbnails;
    cache::MiniThumbCache mini_thumbs;
};

// Photos that keep the JPEG they have: nothing is written, registered or announced.
TEST_F(PreviewGenerationTest, SkipsPhotosThatAlreadyHaveAUsableJpeg) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::optional<Bytes>>> files;
    };
    // The longer side alone decides in the 3000 by 20 case; its counterpart of 2999 by 20 in the
    // next test is rendered. In the last case the 32 by 32 thumbnail is too small to count, so the
    // skip rests on D.JPG, even though that is only 16 by 16.
    const std::vector<Case> cases{
        {"JPEG only", {{"A.JPG", jpeg(32, 32)}}},
        {"no files at all", {}},
        {"thumbnail as large as the sensor", {{"B.DNG", dng_bytes(64, 64)}}},
        {"thumbnail of 3000 on its longer side", {{"C.DNG", dng_bytes(3000, 20)}}},
        {"companion JPEG on disk", {{"D.DNG", dng_bytes(32, 32)}, {"D.JPG", jpeg(16, 16)}}},
    };
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto group = project.add(++n, fmt::format("P{}", n), c.files);
        // Counted after the photo is added, so the comparison below sees only rows that generate
        // itself would add.
        const auto before = project.files_of(n);
        auto done = run_sync(generate(env(cache()), group));
        ASSERT_TRUE(done.ok()) << done.error().chain();
        EXPECT_EQ(project.files_of(n).size(), before.size());
        EXPECT_TRUE(events.take().empty());
    }
    // The folder may be absent, and then the && stops before directory_iterator, which would throw
    // on a missing path. One check after the loop covers all the cases, since they share the
    // folder.
    EXPECT_FALSE(fs::exists(cache_dir.path() / "previews") &&
                 std::any_of(fs::directory_iterator(cache_dir.path() / "previews"),
                             fs::directory_iterator(),
                             [](const auto& e) { return e.path().extension() == ".jpg"; }));
}

// A RAW-only photo gets its rendered preview in the cache, a `files` row of type 2 and
// the event; a deleted companion JPEG counts as none, so a second type-2 row appears.
TEST_F(PreviewGenerationTest, RendersIntoTheCacheAndRegistersTheFile) {
    struct Case {
        const char* what;
        // A file with std::nullopt gets its database row but no bytes on disk, which is how a
        // deleted JPEG is set up.
        std::vector<std::pair<std::string, std::optional<Bytes>>> files;
        std::size_t jpeg_rows_after;
    };
    // The last case ends with two JPEG rows: the one of the deleted D.JPG, which stays, and the
    // one of the new preview.
    const std::vector<Case> cases{
        {"small JPEG thumbnail", {{"A.DNG", dng_bytes(32, 32)}}, 1},
        {"thumbnail of 2999, smaller than the sensor", {{"B.DNG", dng_bytes(2999, 20)}}, 1},
        {"no JPEG thumbnail", {{"C.DNG", dng_bytes(0, 0)}}, 1},
        {"companion JPEG deleted", {{"D.DNG", dng_bytes(32, 32)}, {"D.JPG", std::nullopt}}, 2},
    };
    int n = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto group = project.add(++n, fmt::format("P{}", n), c.files);
        auto done = run_sync(generate(env(cache()), group));
        ASSERT_TRUE(done.ok()) << done.error().chain();

        const fs::path expected =
            cache_dir.path() / "previews" / (group.asset.id.to_hyphenated() + ".jpg");
        ASSERT_TRUE(fs::exists(expected));
        // Reading the dimensions back shows that the file holds a JPEG and not merely that
        // something was created.
        std::ifstream in(expected, std::ios::binary);
        const Bytes written((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(image::jpeg_size(written).ok());

        std::size_t jpeg_rows = 0;
        const data::File* row = nullptr;
        // Kept in a named variable because `row` points into it and is read after the loop.
        const auto rows = project.files_of(n);
        for (const auto& f : rows) {
            if (f.file_type != data::FileType::JPEG) continue;
            ++jpeg_rows;
            // The path picks out the new row, as the count alone could not tell it from the row of
            // a deleted companion.
            if (f.path == expected.native()) row = &f;
        }
        EXPECT_EQ(jpeg_rows, c.jpeg_rows_after);
        ASSERT_NE(row, nullptr);
        EXPECT_FALSE(row->hash);
        EXPECT_FALSE(row->style_id);
        // The row must carry the time of the file on disk, not a separate reading of the clock.
        EXPECT_EQ(row->modified, meta::file_times(expected)->modified);

        auto sent = events.take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].name, "asset_preview_generated");
        ASSERT_TRUE(sent[0].document.meta);
        EXPECT_TRUE(sent[0].document.meta->contains("processing_time_ms"));
        EXPECT_FALSE(sent[0].document.meta->contains("style_id"));

        // A second call finds the registered preview and leaves it be.
        auto again = run_sync(generate(env(cache()), group));
        ASSERT_TRUE(again.ok());
        // `group` was made before the preview existed, so the second call cannot learn of it from
        // its argument. The total is the original files plus one: three rows for the
        // deleted-companion case, still three after this call.
        EXPECT_EQ(project.files_of(n).size(), c.files.size() + 1);
        EXPECT_TRUE(events.take().empty());
    }
}

TEST_F(PreviewGenerationTest, PurgesThePhotoFromTheInMemoryCaches) {
    const auto group = project.add(30, "IMG_0001", {{"IMG_0001.DNG", dng_bytes(32, 32)}});
    const auto stale = jpeg(8, 8);
    // The loader lambda captures `stale` by reference and is a temporary. That works because
    // run_sync finishes the coroutine before the full expression ends; starting it here and
    // awaiting it later would leave the captures dangling.
    auto stored = run_sync(
        previews.cache_get(group.asset, std::nullopt,
                           [&]() -> boost::asio::awaitable<base::Result<cache::LoadedJpeg>> {
                               co_return cache::LoadedJpeg{stale, std::nullopt};
                           }));
    ASSERT_TRUE(stored.ok());
    // Proves the entry is there first; otherwise its absence after generate would show nothing.
    ASSERT_TRUE(run_sync(previews.peek(group.asset, std::nullopt)));
    auto mini = run_sync(mini_thumbs.get(
        group.asset, [&]() -> boost::asio::awaitable<base::Result<cache::EncodedImage>> {
            co_return cache::EncodedImage{.data = stale, .content_type = "image/jpeg"};
        }));
    ASSERT_TRUE(mini.ok());
    // The mini thumbnail cache is checked through its keys, both before and after, so the entry is
    // known to belong to this photo.
    ASSERT_EQ(run_sync(mini_thumbs.keys()), std::vector<base::Uuid>{group.asset.id});
    ASSERT_TRUE(run_sync(generate(env(cache()), group)).ok());
    EXPECT_FALSE(run_sync(previews.peek(group.asset, std::nullopt)));
    EXPECT_TRUE(run_sync(mini_thumbs.keys()).empty());
}

// Without a cache the preview lies beside the photo, named from the whole stem, and
// never takes the place of a file already there.
TEST_F(PreviewGenerationTest, WithoutACacheWritesBesideThePhotoAndNeverOverwrites) {
    const auto plain = project.add(40, "IMG_0001", {{"IMG_0001.DNG", dng_bytes(32, 32)}});
    ASSERT_TRUE(run_sync(generate(env(nullptr), plain)).ok());
    EXPECT_TRUE(fs::exists(project.folder.path() / "IMG_0001.jpg"));
    // One row for the DNG and one for the new preview.
    EXPECT_EQ(project.files_of(40).size(), 2u);

    // The stem contains a dot, so replacing what looks like an extension would turn party.final
    // into party.jpg. The suffix has to be appended.
    const auto dotted = project.add(41, "party.final", {{"party.final.DNG", dng_bytes(32, 32)}});
    ASSERT_TRUE(run_sync(generate(env(nullptr), dotted)).ok());
    EXPECT_TRUE(fs::exists(project.folder.path() / "party.final.jpg"));
    EXPECT_FALSE(fs::exists(project.folder.path() / "party.jpg"));

    // Someone else's file at the output path stays as it was.
    const Bytes theirs{'m', 'i', 'n', 'e'};
    // This file has no row in the database, so it does not count as a companion JPEG: generate
    // goes on to render and meets the file only when it saves.
    libraw::testing::write_file(project.folder.path() / "IMG_0002.jpg", theirs);
    const auto blocked = project.add(42, "IMG_0002", {{"IMG_0002.DNG", dng_bytes(32, 32)}});
    // Discards the events of the two successful calls above, so that the empty check below speaks
    // only of the refused one.
    events.take();
    auto refused = run_sync(generate(env(nullptr), blocked));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              fmt::format("Failed to save generated preview JPEG of {} ({})", blocked.asset.path,
                          blocked.asset.id.to_simple()));
    std::ifstream in(project.folder.path() / "IMG_0002.jpg", std::ios::binary);
    EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), {}), theirs);
    // Only the DNG row remains: a refused save must not register the file that was in the way.
    EXPECT_EQ(project.files_of(42).size(), 1u);
    EXPECT_TRUE(events.take().empty());
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(project.folder.path()))
        EXPECT_NE(e.path().filename().native().front(), '.') << e.path();
}

TEST_F(PreviewGenerationTest, FailuresLeaveNothingRegistered) {
    // The cache refuses a preview as large as its target.
    const auto big = project.add(50, "A", {{"A.DNG", dng_bytes(32, 32)}});
    // A target of 16 is smaller than any JPEG the render can produce, so the refusal does not
    // depend on the exact encoded size.
    auto refused = run_sync(generate(env(cache(16)), big));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(),
                HasSubstr("generated image was bigger than the cache target! size: "));
    EXPECT_THAT(refused.error().message(), HasSubstr(", target: 16"));
    EXPECT_FALSE(
        fs::exists(cache_dir.path() / "previews" / (big.asset.id.to_hyphenated() + ".jpg")));

    // A RAW file that does not open.
    const auto broken = project.add(51, "B", {{"B.DNG", Bytes(100, 0x42)}});
    // A hundred equal bytes have no RAW header, so this fails at opening, before there is anything
    // to save.
    auto unopened = run_sync(generate(env(cache()), broken));
    ASSERT_FALSE(unopened.ok());
    EXPECT_THAT(unopened.error().message(), HasSubstr("Failed to open RAW file"));

    // The photo was deleted after the runner loaded it.
    const auto gone = project.add(52, "C", {{"C.DNG", dng_bytes(32, 32)}});
    // The group in memory stays complete while its row disappears, so the error can only come from
    // generate looking the photo up again.
    project.db.exec("DELETE FROM assets WHERE id = " + query::testing::lit(52));
    auto reload = run_sync(generate(env(cache()), gone));
    ASSERT_FALSE(reload.ok());
    // The whole chain is searched because the lookup error may sit beneath a message added by a
    // caller.
    EXPECT_THAT(reload.error().chain(), HasSubstr("Record not found"));

    // A render that crashes.
    const auto crashing = project.add(53, "D", {{"D.DNG", dng_bytes(32, 32)}});
    // Put in through the tweak, this replaces the renderer with one that throws. generate must
    // turn the exception into an error result; if it escaped, the test would end at run_sync.
    const auto throwing = [](PreviewEnv& e) {
        e.render_raw = [](const fs::path&) -> base::Result<Bytes> {
            throw std::runtime_error("decoder fault");
        };
    };
    auto crashed = run_sync(generate(env(cache(), throwing), crashing));
    ASSERT_FALSE(crashed.ok());
    EXPECT_EQ(crashed.error().message(),
              fmt::format("Preview generation of {} ({}) panicked", crashing.asset.path,
                          crashing.asset.id.to_simple()));

    // Photo 52 is left out because its asset was deleted. The others must still have exactly their
    // DNG row.
    for (int n : {50, 51, 53}) EXPECT_EQ(project.files_of(n).size(), 1u) << n;
    EXPECT_TRUE(events.take().empty());
}

// Fixes the order of saving: the file is written first, then its row is inserted, and the event
// follows only if both succeed. When the insert fails the JPEG stays on disk.
TEST_F(PreviewGenerationTest, AFailedRegistrationKeepsTheWrittenFile) {
    const auto group = project.add(60, "A", {{"A.DNG", dng_bytes(32, 32)}});
    // A trigger that refuses every new file row stands for a failing insert.
    project.db.exec(
        "CREATE TRIGGER refuse_files BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'no'); "
        "END");
    auto failed = run_sync(generate(env(nullptr), group));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              fmt::format("Failed to save generated preview JPEG of {} ({}) to database",
                          group.asset.path, group.asset.id.to_simple()));
    EXPECT_TRUE(fs::exists(project.folder.path() / "A.jpg"));
    EXPECT_TRUE(events.take().empty());
}

// Only computes paths, so /shoot need not exist. With a cache the name comes from the hyphenated
// id and the asset's path plays no part; without one, .jpg is appended to the path as it stands.
TEST(PreviewOutputPathTest, CacheFileOrStemPlusJpg) {
    data::Asset asset;
    asset.id = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    asset.path = "/shoot/IMG_0001";
    EXPECT_EQ(preview_output_path(asset, nullptr), fs::path("/shoot/IMG_0001.jpg"));
    asset.path = "/shoot/party.final";
    EXPECT_EQ(preview_output_path(asset, nullptr), fs::path("/shoot/party.final.jpg"));
    libraw::testing::TempDir dir;
    cache::DiskPreviewCache cache(dir.path(), 1 << 20);
    EXPECT_EQ(preview_output_path(asset, &cache),
              dir.path() / "67e55044-10b1-426f-9247-bb680e5fe0c8.jpg");
}

}  // namespace
}  // namespace tavo::engine::scan::asset
