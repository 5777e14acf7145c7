/*
 * Checks how initialize_asset fills the sort fields of an asset from its files, and which
 * unreadable files make it fail. The InitializeAsset tests write files into a temporary folder,
 * pass them to run, which blocks until the task on the pool has ended or the wait times out, and
 * then inspect the shared asset member. Values set on that asset before a run, or left by an
 * earlier one, are therefore part of the test. The last test skips files and tasks and applies
 * parsed packets directly with apply_xmp_sort_fields.
 */
#include "engine/meta/sort_fields.hpp"

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "heif/tests/heif_fixtures.hpp"
#include "meta_fixtures.hpp"
#include "xmp/property_changes.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::meta {
namespace {

using namespace testing;
using data::FileType;
using ::testing::HasSubstr;

class InitializeAsset : public ::testing::Test {
  protected:
    InitializeAsset() {
        asset.id = base::Uuid::new_v4();
        asset.path = (dir.path() / "IMG_1").string();
    }
    // Runs the asynchronous work to its end from a plain test body. The asset is filled in by the
    // task, so its fields are to be checked after this returns.
    base::Result<void> run(const std::vector<data::File>& files) {
        auto work = initialize_asset(blocking, asset, files);
        auto handle = base::spawn_task(pool.executor(), std::move(work), "sort fields test");
        auto r = handle.wait_for(std::chrono::seconds(60));
        // An empty r means the wait timed out; a failure of the work itself is inside *r and is
        // passed on below.
        if (!r) return base::Error("did not finish");
        return std::move(*r);
    }
    // An empty body_serial gives a DNG without a serial number.
    std::filesystem::path dng(const std::string& name, const std::string& body_serial = "") {
        libraw::testing::DngLayout layout;
        layout.body_serial = body_serial;
        auto path = dir.path() / name;
        libraw::testing::write_file(path, libraw::testing::make_dng(layout).bytes);
        return path;
    }
    std::filesystem::path jpeg(const std::string& name, const TiffBuilder& exif) {
        auto path = dir.path() / name;
        exif::testing::write_file(path.string(), jpeg_with(exif, 16, 16));
        return path;
    }

    // Members are destroyed in reverse order, so both pools go before the asset and the folder
    // their work uses.
    libraw::testing::TempDir dir;
    data::Asset asset;
    base::ThreadPool pool{"sort-fields", 2};
    base::BlockingPool blocking{"sort-fields-blocking", 2};
};

TEST_F(InitializeAsset, RawThenSidecar) {
    auto sidecar = dir.path() / "IMG_1.xmp";
    write_text(sidecar, xmp_doc("xmp:Rating=\"4\" aux:SerialNumber=\"SC-1\" xmpDM:good=\"True\""));
    // Old values that must not survive: the RAW replaces the lens and the sidecar the serial.
    asset.lens = "stale";
    asset.serial = "stale";
    ASSERT_TRUE(
        run({entry(dng("IMG_1.DNG"), FileType::RAW), entry(sidecar, FileType::Sidecar)}).ok());
    ASSERT_TRUE(asset.capture_time);
    EXPECT_EQ(base::format_db(*asset.capture_time), "2023-08-15 12:00:00");
    EXPECT_EQ(asset.rotation, data::Rotation::try_from(1).value());  // flip 0
    EXPECT_EQ(asset.model, "Test Camera");
    EXPECT_EQ(asset.lens, "Test Lens 50mm");
    EXPECT_EQ(asset.rating, 4);
    EXPECT_EQ(asset.serial, "SC-1");  // the DNG has none; the sidecar sets it
    // One property, xmpDM:good, sets both flags, always to opposite values.
    EXPECT_EQ(asset.tagged, true);
    EXPECT_EQ(asset.hide, false);
}

TEST_F(InitializeAsset, RawWithoutAnySerialClearsIt) {
    asset.serial = "stale";
    // A RAW without a serial empties the field instead of keeping "stale". The second run, on the
    // same asset, shows that a serial in the file does arrive.
    ASSERT_TRUE(run({entry(dng("IMG_1.DNG"), FileType::RAW)}).ok());
    EXPECT_FALSE(asset.serial);
    ASSERT_TRUE(run({entry(dng("IMG_2.DNG", "BODY-7"), FileType::RAW)}).ok());
    EXPECT_EQ(asset.serial, "BODY-7");
}

TEST_F(InitializeAsset, JpegExifThenItsEmbeddedXmp) {
    TiffBuilder exif(exif::testing::Order::Little);
    exif.ascii(Ifd::Ifd0, 272, "JPEG Camera")
        .short_(Ifd::Ifd0, 274, {8})
        .short_(Ifd::Exif, 34855, {400})
        .ascii(Ifd::Exif, 36867, "2024:01:02 03:04:05")
        .ascii(Ifd::Exif, 42033, "SN-9")
        .ascii(Ifd::Exif, 42036, "Lens 85");
    const auto path = jpeg("IMG_1.jpg", exif);
    const xmp::AssetPropertyChange label{xmp::AssetPropertyChange::Color{"Green"}};
    // Adds the packet to the JPEG already on disk, so the file has both EXIF and XMP when it is
    // scanned.
    ASSERT_TRUE(xmp::write_embedded_xmp(path, std::span(&label, 1)).ok());
    // The DNG brings its own model, lens, time and rotation 1; the checks below expect the JPEG's
    // values in their place.
    ASSERT_TRUE(run({entry(dng("IMG_1.DNG"), FileType::RAW), entry(path, FileType::JPEG)}).ok());
    ASSERT_TRUE(asset.capture_time);
    EXPECT_EQ(base::format_db(*asset.capture_time), "2024-01-02 03:04:05");
    EXPECT_EQ(asset.rotation->code(), 8);
    EXPECT_EQ(asset.model, "JPEG Camera");
    EXPECT_EQ(asset.serial, "SN-9");
    EXPECT_EQ(asset.lens, "Lens 85");
    EXPECT_EQ(asset.iso, 400.0f);
    // No EXIF tag above holds a color, so this value shows that the embedded packet was read as
    // well.
    EXPECT_EQ(asset.color, "Green");
}

// A sidecar that cannot be read is warned about and its photo scanned all the same, from
// the photo's own metadata; the sidecar is left as it was.
TEST_F(InitializeAsset, AnUnreadableSidecarLeavesThePhotoItsOwnMetadata) {
    TiffBuilder exif(exif::testing::Order::Little);
    exif.ascii(Ifd::Ifd0, 272, "JPEG Camera").ascii(Ifd::Exif, 36867, "2024:01:02 03:04:05");
    const auto photo = jpeg("IMG_1.JPG", exif);
    const auto latin1 = dir.path() / "IMG_1.xmp";
    // In UTF-8 the byte 0xE9 must be followed by continuation bytes. Here a space follows, which
    // makes the whole text invalid; the space also ends the hex escape.
    const std::string bytes = xmp_doc("xmp:Rating=\"4\" aux:Lens=\"Caf\xE9 50\"");
    write_text(latin1, bytes);
    // Has to exist before run, or the warnings would be logged uncaught.
    base::log::ScopedCapture capture(base::log::Level::Warn);
    auto r = run({entry(photo, FileType::JPEG), entry(latin1, FileType::Sidecar)});
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(asset.model, "JPEG Camera");
    ASSERT_TRUE(asset.capture_time);
    EXPECT_EQ(base::format_db(*asset.capture_time), "2024-01-02 03:04:05");
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn, "Couldn't read the sidecar " + latin1.string()));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "valid UTF-8"));
    std::ifstream in(latin1, std::ios::binary);
    // Compares bytes, so even a re-encoded copy of the sidecar would fail.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

TEST_F(InitializeAsset, FailuresNameTheirStep) {
    TiffBuilder exif(exif::testing::Order::Little);
    exif.short_(Ifd::Ifd0, 274, {1});
    auto broken_raw = dir.path() / "broken.CR2";
    write_text(broken_raw, "no camera file");
    // A folder with a sidecar's name exists but cannot be read as a file.
    std::filesystem::create_directory(dir.path() / "folder.xmp");
    auto malformed = dir.path() / "malformed.xmp";
    write_text(malformed, "<x:xmpmeta");
    auto not_heif = dir.path() / "a.HEIC";
    write_text(not_heif, "not a heif file");
    struct Case {
        std::vector<data::File> files;
        std::string error;  // empty: success
    };
    // An unreadable RAW or JPEG ends the run with an error naming the step and the path. A bad
    // sidecar or HEIF still gives success, and so do styled files: the last row passes although
    // its RAW is broken.
    const Case cases[] = {
        {{entry(broken_raw, FileType::RAW)},
         fmt::format("Reading RAW metadata for file {0}: Couldn't open RAW {0} to read sort fields",
                     broken_raw.string())},
        {{entry(dir.path() / "missing.jpg", FileType::JPEG)},
         fmt::format(
             "Reading JPEG metadata for file {0}: Couldn't open JPEG {0} to read EXIF sort fields",
             (dir.path() / "missing.jpg").string())},
        {{entry(dir.path() / "folder.xmp", FileType::Sidecar)}, ""},
        {{entry(malformed, FileType::Sidecar)}, ""},
        {{entry(not_heif, FileType::HEIF)}, ""},
        {{entry(jpeg("styled.jpg", exif), FileType::JPEG, true),
          entry(broken_raw, FileType::RAW, true)},
         ""},
    };
    for (const auto& c : cases) {
        auto r = run(c.files);
        if (c.error.empty()) {
            // The message is built when the check fails, so a successful result is not asked for
            // its error.
            EXPECT_TRUE(r.ok()) << c.files.front().path << ": " << r.error().chain();
        } else {
            ASSERT_FALSE(r.ok()) << c.error;
            // Matches the start of the chain, since the underlying cause may follow the step's
            // text.
            EXPECT_THAT(r.error().chain(), ::testing::StartsWith(c.error));
        }
    }
}

TEST(ApplyXmpSortFields, PickAndRatingRules) {
    struct Case {
        const char* attributes;
        std::optional<bool> tagged;
        std::optional<std::int32_t> rating;
    };
    // xmpDM:good outranks tavo_core:Tagged, so the first row gives false. Tagged="False" alone
    // says nothing about a pick; it takes Hide="True" to make it a reject. A rating of 7 is kept
    // without clamping, while an empty text and 99999999999, too large for 32 bits, leave the 1
    // set below.
    const Case cases[] = {
        {"xmpDM:good=\"False\" tavo_core:Tagged=\"True\"", false, 1},
        {"tavo_core:Tagged=\"False\" tavo_core:Hide=\"True\"", false, 1},
        {"tavo_core:Tagged=\"False\"", std::nullopt, 1},
        {"xmp:Rating=\"+3\"", std::nullopt, 3},
        {"xmp:Rating=\"7\"", std::nullopt, 7},
        {"xmp:Rating=\"\"", std::nullopt, 1},
        {"xmp:Rating=\"99999999999\"", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        data::Asset a;
        a.rating = 1;
        auto packet = xmp::XmpPacket::try_from_str(xmp_doc(c.attributes));
        ASSERT_TRUE(packet.ok());
        apply_xmp_sort_fields(a, *packet);
        EXPECT_EQ(a.tagged, c.tagged) << c.attributes;
        if (c.tagged) {
            // hide mirrors tagged, so a reject has tagged false and hide true. Rows that expect no
            // pick skip this check.
            EXPECT_EQ(a.hide, !*c.tagged) << c.attributes;
        }
        EXPECT_EQ(a.rating, c.rating) << c.attributes;
    }
}

}  // namespace
}  // namespace tavo::engine::meta
