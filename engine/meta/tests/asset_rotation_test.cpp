/*
 * Checks which source gives a photo its rotation: the stored value first, then the first unstyled
 * JPEG, the first unstyled HEIF and last a RAW file, with 0 when none of them has one. The fixture
 * writes small photo files into a temporary directory, and the table of cases refers to them by
 * name. Each case goes through rotation(), which spawns the lookup on a one-thread pool, hands it
 * a separate BlockingPool and waits for the result.
 */
#include "engine/meta/asset_rotation.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "engine/meta/tests/meta_fixtures.hpp"

namespace tavo::engine::meta {
namespace {

using namespace testing;

class AssetRotationTest : public ::testing::Test {
  protected:
    // Photo files, each named for what it holds.
    AssetRotationTest() {
        // The digit in a name is the orientation stored in tag 274, so the number a case gets back
        // tells which file was read.
        for (std::uint16_t o : {3, 6, 8}) {
            TiffBuilder exif;
            exif.short_(Ifd::Ifd0, 274, {o});
            exif::testing::write_file(file("o" + std::to_string(o) + ".jpg"),
                                      jpeg_with(exif, 40, 30));
            exif::testing::write_file(file("o" + std::to_string(o) + ".heic"),
                                      exif::testing::heif_with_exif(exif.build()));
        }
        // A valid EXIF block with another tag but no orientation, which lets a case tell "read and
        // found nothing" from "could not be read".
        TiffBuilder none;
        none.ascii(Ifd::Ifd0, 271, "Tavo");
        exif::testing::write_file(file("none.jpg"), jpeg_with(none, 40, 30));
        TiffBuilder out_of_range;
        out_of_range.short_(Ifd::Ifd0, 274, {9});
        exif::testing::write_file(file("o9.jpg"), jpeg_with(out_of_range, 40, 30));
        for (std::uint16_t o : {6, 8}) {
            libraw::testing::DngLayout layout;
            layout.orientation = o;
            libraw::testing::write_file(file("o" + std::to_string(o) + ".dng"),
                                        libraw::testing::make_dng(layout).bytes);
        }
        std::filesystem::create_directory(file("folder.jpg"));  // unreadable as a photo
    }

    std::string file(const std::string& name) const { return (dir.path() / name).string(); }
    data::File jpg(const std::string& name, bool styled = false) {
        return entry(file(name), data::FileType::JPEG, styled);
    }
    data::File heic(const std::string& name, bool styled = false) {
        return entry(file(name), data::FileType::HEIF, styled);
    }
    data::File raw(const std::string& name, bool styled = false) {
        return entry(file(name), data::FileType::RAW, styled);
    }

    // Runs one lookup to its end. The wait is bounded so that a stuck task fails the test instead
    // of hanging it; a timeout and an error result both end in the throw, which GoogleTest reports
    // as a failure. Past that check both dereferences of `done` are valid.
    std::uint32_t rotation(std::optional<data::Rotation> stored, std::vector<data::File> files) {
        data::Asset asset;
        asset.id = base::Uuid::new_v4();
        asset.rotation = stored;
        auto task = base::spawn_task(pool.executor(),
                                     asset_rotation_from_files(blocking, asset, std::move(files)),
                                     "rotation");
        auto done = task.wait_for(std::chrono::seconds(60));
        if (!done || !done->ok()) throw std::runtime_error("rotation task failed");
        return **done;
    }

    // Declared before the pools, so it is destroyed after them.
    libraw::testing::TempDir dir;
    base::ThreadPool pool{"rotation-test", 1};
    base::BlockingPool blocking{"rotation-blocking", 2};
};

TEST_F(AssetRotationTest, StoredThenFirstUnstyledJpegThenHeifThenRaw) {
    struct Case {
        const char* name;
        std::optional<data::Rotation> stored;
        std::vector<data::File> files;
        std::uint32_t expected;
    };
    // Files that compete in a case hold different values. With o8.dng listed before o6.jpg the
    // answer is 6, so the kind of file counts before its place in the list; with none.jpg before
    // o6.jpg it is 0, so a second JPEG is not tried.
    const Case cases[] = {
        {"the stored rotation wins", data::Rotation::CW180, {jpg("o6.jpg")}, 3},
        {"the JPEG's orientation", std::nullopt, {raw("o8.dng"), jpg("o6.jpg")}, 6},
        {"a styled render is not the photo", std::nullopt, {jpg("o8.jpg", true), jpg("o6.jpg")}, 6},
        {"only the first JPEG is read", std::nullopt, {jpg("none.jpg"), jpg("o6.jpg")}, 0},
        {"an orientation out of range counts as none", std::nullopt, {jpg("o9.jpg")}, 0},
        {"the HEIF when the JPEG has none", std::nullopt, {jpg("none.jpg"), heic("o8.heic")}, 8},
        {"only the first unstyled HEIF is read",
         std::nullopt,
         {heic("o3.heic", true), heic("none.jpg"), heic("o8.heic")},
         0},
        {"LibRaw's flip of the RAW file", std::nullopt, {jpg("none.jpg"), raw("o8.dng")}, 8},
        {"a RAW file turned a quarter", std::nullopt, {raw("o6.dng")}, 6},
        {"a styled RAW entry is skipped", std::nullopt, {raw("o8.dng", true), raw("o6.dng")}, 6},
        {"unreadable files give 0",
         std::nullopt,
         {jpg("folder.jpg"), heic("missing.heic"), raw("missing.dng")},
         0},
        {"no files", std::nullopt, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rotation(c.stored, c.files), c.expected);
    }
}

}  // namespace
}  // namespace tavo::engine::meta
