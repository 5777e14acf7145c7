/*
 * Tests the cache of cropped faces, the cutting of one crop from a photo's preview, and the
 * filling of the display crops from a list of faces. The cache tests use made-up bytes from
 * computations that count their runs, so a hit shows as a count that stays put. The cropping tests
 * use a photo that is half red and half blue, where the crop's colour and side tell which way the
 * photo was turned. The last fixture adds a database, from which faces and files are looked up by
 * id. Coroutines run on a thread pool while the test waits for their results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "engine/cache/face_crop_cache.hpp"
#include "engine/cache/tests/cache_fixtures.hpp"
#include "image/tests/fixtures.hpp"
#include "image/util.hpp"
#include "query/files.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::cache {
namespace {

using base::Uuid;
using query::testing::uid;
using testing::Bytes;
using testing::PhotoFolder;
using testing::run;
using testing::with_exif;

// Distinct for 0 to 65535.
Uuid fid(int n) {
    // The number fills the last two bytes, high byte first: 601 gives 2 and 89, since 2 x 256 + 89
    // = 601. With the last byte alone, faces 345 and 601 of the eviction test would share an id.
    Uuid::Bytes b{};
    b[0] = 0xfa;
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return Uuid(b);
}

// A computation that counts its runs and yields `bytes` (or fails).
struct CountingCrop {
    // Shared with the closures handed out, so the count stays valid however long a closure lives,
    // and atomic because the closures run on pool threads.
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

    // The closure owns copies of the bytes and the flag. A coroutine lambda reads its captures
    // from the closure itself, so the closure has to live until the coroutine ends.
    FaceCropComputation yields(Bytes bytes, bool display) const {
        return [runs = runs, bytes,
                display]() -> boost::asio::awaitable<base::Result<ComputedFaceCrop>> {
            ++*runs;
            co_return ComputedFaceCrop{bytes, display};
        };
    }
    // Counts the run before failing, so a failed computation shows in the count just as a
    // successful one does.
    FaceCropComputation fails(std::string message) const {
        return [runs = runs, message]() -> boost::asio::awaitable<base::Result<ComputedFaceCrop>> {
            ++*runs;
            co_return base::Error(message);
        };
    }
};

class FaceCropCacheTest : public ::testing::Test {
  protected:
    base::ThreadPool pool{"face-crop-test", 2};
    FaceCropCache cache;

    // Hands back the finished result, so one lookup ends before the next begins and the order of
    // the stores is known.
    base::Result<JpegBytes> get(int face, FaceCropComputation compute) {
        return run(pool, cache.get(fid(face), std::move(compute)));
    }
    std::vector<Uuid> display() { return run(pool, cache.display_keys()); }
    std::vector<Uuid> other() { return run(pool, cache.other_keys()); }
};

TEST_F(FaceCropCacheTest, AMissStoresTheCropWhereItsDisplayFlagSaysAndAHitComputesNothing) {
    CountingCrop crop;
    auto first = get(1, crop.yields({1}, true));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, (Bytes{1}));
    auto second = get(2, crop.yields({2}, false));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(display(), std::vector<Uuid>{fid(1)});
    EXPECT_EQ(other(), std::vector<Uuid>{fid(2)});
    EXPECT_EQ(*crop.runs, 2);

    // Opened after the two misses, so what it records comes from the hits below.
    base::log::ScopedCapture capture;
    // The hits offer other bytes and the opposite flag: a computation run by mistake would return
    // 9 and raise the count to 3.
    EXPECT_EQ(*get(1, crop.yields({9}, false)), (Bytes{1}));
    EXPECT_EQ(*get(2, crop.yields({9}, true)), (Bytes{2}));
    EXPECT_EQ(*crop.runs, 2);
    EXPECT_TRUE(capture->contains(base::log::Level::Trace,
                                  "Face crop cache hit for " + fid(1).to_hyphenated()));
}

TEST_F(FaceCropCacheTest, AFaceInBothMapsIsServedFromTheDisplayCrops) {
    CountingCrop crop;
    ASSERT_TRUE(get(1, crop.yields({2}, false)).ok());
    run(pool, cache.insert_display(fid(1), {1}));
    // The failing computation stands guard: a lookup that missed would come back as the error
    // instead of the bytes.
    EXPECT_EQ(*get(1, crop.fails("unused")), (Bytes{1}));
    // insert_display moved it: only the display crops hold it now
    EXPECT_EQ(display(), std::vector<Uuid>{fid(1)});
    EXPECT_TRUE(other().empty());
}

TEST_F(FaceCropCacheTest, AFailedComputationStoresNothingAndTheNextLookupComputesAgain) {
    CountingCrop crop;
    auto failed = get(1, crop.fails("Failed to crop face from preview"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to crop face from preview");
    EXPECT_TRUE(display().empty());
    EXPECT_TRUE(other().empty());
    // The failure left nothing behind, so this lookup misses again and brings the count to 2.
    EXPECT_EQ(*get(1, crop.yields({3}, false)), (Bytes{3}));
    EXPECT_EQ(*crop.runs, 2);
}

TEST_F(FaceCropCacheTest, TheOldestStoredDisplayCropLeavesFirstEvenWhenJustRead) {
    CountingCrop crop;
    // The display crops hold 100, so this fills them exactly and evicts nothing yet.
    for (int n = 1; n <= 100; ++n) ASSERT_TRUE(get(n, crop.yields({1}, true)).ok());
    ASSERT_TRUE(get(1, crop.fails("unused")).ok());  // a read does not refresh it
    ASSERT_TRUE(get(101, crop.yields({1}, true)).ok());
    const auto keys = display();
    // Stops the test on a wrong size, since front() and back() need a vector that is not empty.
    ASSERT_EQ(keys.size(), 100u);
    // Face 101 took the place of face 1, the oldest store, although face 1 had been read just
    // before.
    EXPECT_EQ(keys.front(), fid(2));
    EXPECT_EQ(keys.back(), fid(101));

    // The others hold 400.
    for (int n = 201; n <= 601; ++n) ASSERT_TRUE(get(n, crop.yields({1}, false)).ok());
    // Faces 201 to 601 are 401 stores, one more than fits, so 201 has left and 202 is now the
    // oldest.
    EXPECT_EQ(other().size(), 400u);
    EXPECT_EQ(other().front(), fid(202));
}

TEST_F(FaceCropCacheTest, ClearEmptiesBothMaps) {
    run(pool, cache.clear());  // empty: nothing to wait for
    CountingCrop crop;
    ASSERT_TRUE(get(1, crop.yields({1}, true)).ok());
    ASSERT_TRUE(get(2, crop.yields({2}, false)).ok());
    run(pool, cache.clear());
    EXPECT_TRUE(display().empty());
    EXPECT_TRUE(other().empty());
    // Face 1 held the byte 1 before the clear, so getting 5 shows that it was computed anew.
    EXPECT_EQ(*get(1, crop.yields({5}, false)), (Bytes{5}));
}

// A 400 x 300 photo whose left half (x < 200) is red and right half blue.
Bytes halves_jpeg() {
    // Starts all blue. Red and blue are then swapped in the left half, while green is 0 in both
    // halves and needs no write.
    auto img = image::testing::flat(400, 300, 0, 0, 220);
    for (std::uint32_t y = 0; y < 300; ++y)
        for (std::uint32_t x = 0; x < 200; ++x) {
            // Three bytes a pixel, row after row: x = 10, y = 2 starts at (2 x 400 + 10) x 3 =
            // 2430.
            auto* p = &img.pixels[(y * 400 + x) * 3];
            p[0] = 220;
            p[2] = 0;
        }
    return image::testing::jpeg_of(std::move(img), 95);
}

// The face in the upright photo's top right: with orientation 6 that is the stored left
// (red) half, upright as stored it is the right (blue) half.
data::Face top_right_face(const Uuid& asset_id) {
    // The box is given in fractions of the upright photo, 0.3 wide and 0.25 high, so its size in
    // pixels depends on how the photo is turned.
    data::Face face;
    face.id = uid(40);
    face.asset_id = asset_id;
    face.xmin = 0.6f;
    face.xmax = 0.9f;
    face.ymin = 0.05f;
    face.ymax = 0.3f;
    return face;
}

class FaceCropTest : public ::testing::Test {
  protected:
    base::ThreadPool pool{"face-crop-test", 2};
    base::BlockingPool blocking{"face-crop-blocking", 4};
    PhotoFolder folder;
    AssetDataCache previews;
    FaceCropCache crops;

    // Hands out pointers to the fixture's own members, so the sources must not be used after the
    // test's fixture is gone.
    FaceCropSources sources() { return FaceCropSources{&blocking, &previews, &crops}; }
};

TEST_F(FaceCropTest, TheCropIsASquareTurnedUprightByTheStoredOrElseTheFilesOrientation) {
    struct Case {
        const char* name;
        std::optional<data::Rotation> stored;
        std::uint16_t exif;  // 0: no EXIF block
        bool red;
        // The longer side of the box in pixels. Turned by orientation 6 the photo is 300 x 400,
        // and the box 90 x 100 gives 100. As stored it is 400 x 300, and the box 120 x 75 gives
        // 120.
        std::uint32_t side;
    };
    const Case cases[] = {
        {"the file's orientation when none is stored", std::nullopt, 6, true, 100},
        {"the stored orientation", data::Rotation::CW90, 0, true, 100},
        {"the stored orientation wins over the file's", data::Rotation::None, 6, false, 120},
        {"no orientation anywhere counts as upright", std::nullopt, 0, false, 120},
    };
    // Numbers the files F1.JPG to F4.JPG, because all the cases write into one folder.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto jpeg = halves_jpeg();
        if (c.exif != 0) jpeg = with_exif(jpeg, c.exif);
        auto asset = folder.asset("F" + std::to_string(++n) + ".JPG", jpeg);
        asset.asset.rotation = c.stored;
        const auto face = top_right_face(asset.asset.id);
        auto crop = run(pool, crop_face_from_preview(sources(), asset, face, "preview"));
        ASSERT_TRUE(crop.ok()) << crop.error().chain();
        auto decoded = image::decode_jpeg_scaled(*crop, std::nullopt);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded->width, c.side);
        EXPECT_EQ(decoded->height, c.side);
        // The centre lies well inside one half. The limits of 150 and 80 leave room for JPEG loss
        // around the drawn values 220 and 0.
        const auto* centre = image::testing::pixel(*decoded, c.side / 2, c.side / 2);
        if (c.red) {
            EXPECT_GT(centre[0], 150);
            EXPECT_LT(centre[2], 80);
        } else {
            EXPECT_LT(centre[0], 80);
            EXPECT_GT(centre[2], 150);
        }
    }
}

// The box measures 0.2 x 400 = 80 by 0.3 x 300 = 90 pixels, so the side is 90. Clipping the box to
// the photo first would leave 40 x 30 and a smaller square.
TEST_F(FaceCropTest, AFaceAtTheEdgeGivesASquareShiftedInside) {
    auto asset = folder.asset("EDGE.JPG", halves_jpeg());
    auto face = top_right_face(asset.asset.id);
    face.xmin = 0.9f;
    face.xmax = 1.1f;  // the box leaves the photo on the right
    face.ymin = 0.9f;
    face.ymax = 1.2f;
    auto crop = run(pool, crop_face_from_preview(sources(), asset, face, "preview"));
    ASSERT_TRUE(crop.ok()) << crop.error().chain();
    auto decoded = image::decode_jpeg_scaled(*crop, std::nullopt);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->width, 90u);  // 0.3 x 300
    EXPECT_EQ(decoded->height, 90u);
    // only the blue half: the square lies inside the photo's right edge
    EXPECT_GT(image::testing::pixel(*decoded, 0, 0)[2], 150);
}

TEST_F(FaceCropTest, PreviewAndCropFailuresCarryTheirContexts) {
    auto missing = folder.asset("GONE.JPG", halves_jpeg());
    // The asset still lists the path, so the failure comes when the preview is read.
    std::filesystem::remove(folder.path("GONE.JPG"));
    auto no_preview =
        run(pool, crop_face_from_preview(sources(), missing, top_right_face(missing.asset.id),
                                         "Failed to load preview JPEG"));
    ASSERT_FALSE(no_preview.ok());
    EXPECT_EQ(no_preview.error().message(), "Failed to load preview JPEG");

    auto truncated = halves_jpeg();
    // The file can still be read, so the preview loads. It is the cropping that fails on the
    // cut-off image, and the error carries that step's context.
    truncated.resize(100);
    auto broken = folder.asset("BROKEN.JPG", truncated);
    auto no_crop = run(pool, crop_face_from_preview(sources(), broken,
                                                    top_right_face(broken.asset.id), "preview"));
    ASSERT_FALSE(no_crop.ok());
    EXPECT_EQ(no_crop.error().message(), "Failed to crop face from preview");
}

// Photos 10 (good) and 11 (file gone) of project 1, with faces 40 and 41 on 10 and 42 on 11.
class PrepopulateTest : public FaceCropTest {
  protected:
    // The project goes in first, then its photos, then the faces, so each row refers to one that
    // is already there.
    void SetUp() override {
        db.project(1);
        add_photo(10, "GOOD.JPG", true);
        add_photo(11, "GONE.JPG", false);
        add_face(40, 10);
        add_face(41, 10);
        add_face(42, 11);
    }
    // The asset and file rows are stored either way. With `written` false they name a path without
    // a file, which makes the preview fail later. A failed ASSERT here leaves this helper but not
    // SetUp.
    void add_photo(int n, const std::string& name, bool written) {
        if (written) testing::write_file(folder.path(name), with_exif(halves_jpeg(), 6));
        db.asset(n, 1, folder.path(name).string());
        data::File file;
        file.id = Uuid::new_v4();
        file.asset_id = uid(n);
        file.path = folder.path(name).string();
        file.file_type = data::FileType::JPEG;
        const data::File files[] = {file};
        auto stored = query::files::insert_files(*db.conn(), files);
        ASSERT_TRUE(stored.ok()) << stored.error().chain();
    }
    // The same box as top_right_face. On a photo with orientation 6 it gives a crop of 100 x 100.
    void add_face(int n, int asset) {
        db.exec(fmt::format(
            "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) VALUES "
            "({}, {}, 0.6, 0.9, 0.05, 0.3, 1, 1)",
            query::testing::lit(n), query::testing::lit(asset)));
    }
    query::testing::TestDb db;
};

TEST_F(PrepopulateTest, ListedFacesBecomeDisplayCropsAndFailuresAreSkipped) {
    CountingCrop crop;
    // Puts face 41 among the other crops with a marker byte, to see whether filling the display
    // crops replaces it.
    ASSERT_TRUE(run(pool, crops.get(uid(41), crop.yields({7}, false))).ok());

    base::log::ScopedCapture capture(base::log::Level::Warn);
    run(pool,
        prepopulate_display_crops({uid(42), uid(99), uid(41), uid(40)}, db.pool(), sources()));
    // The two failures come first in the list and do not stop the rest; the crops that succeed are
    // stored in the order listed.
    EXPECT_EQ(run(pool, crops.display_keys()), (std::vector<Uuid>{uid(41), uid(40)}));
    EXPECT_TRUE(run(pool, crops.other_keys()).empty());  // 41 moved over
    auto stored = run(pool, crops.get(uid(41), crop.fails("unused")));
    ASSERT_TRUE(stored.ok());
    EXPECT_NE(*stored, (Bytes{7}));  // cut anew from the photo
    EXPECT_EQ(testing::size_of(*stored), (std::pair<std::uint32_t, std::uint32_t>{100, 100}));

    std::vector<std::pair<std::string, std::string>> failures;
    for (const auto& record : capture->records()) {
        // Searching backwards from position 0 can match at the start alone, so this keeps the
        // records that begin with the prefix.
        if (record.message.rfind("face crop pre-population failed: ", 0) != 0) continue;
        for (const auto& [key, value] : record.fields)
            if (key == "face_id") failures.emplace_back(value, record.message);
    }
    // Guards the indexing below. Face 42 has a row but no file, and face 99 has no row, so they
    // fail at different steps.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].first, uid(42).to_hyphenated());
    EXPECT_NE(failures[0].second.find("Failed to load preview JPEG"), std::string::npos);
    EXPECT_EQ(failures[1].first, uid(99).to_hyphenated());
    EXPECT_NE(failures[1].second.find("Failed to load face " + uid(99).to_hyphenated()),
              std::string::npos);
}

}  // namespace
}  // namespace tavo::engine::cache
