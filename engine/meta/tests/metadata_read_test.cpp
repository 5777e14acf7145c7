/*
 * Checks how one metadata record is put together from the files of an asset. The fixture writes
 * real DNG, JPEG and HEIF files into a temporary folder, and read passes them with the fixture's
 * asset to read_metadata_raw. The tests then look at which source wins for a field, which files
 * are skipped and what stays empty. One test calls apply_xmp_metadata directly on a parsed packet,
 * so that it can choose the values the record holds beforehand.
 */
#include "engine/meta/metadata_read.hpp"

#include <gtest/gtest.h>

#include "heif/tests/heif_fixtures.hpp"
#include "meta_fixtures.hpp"
#include "xmp/packet.hpp"

namespace tavo::engine::meta {
namespace {

using namespace testing;
using data::FileType;

class ReadMetadataRaw : public ::testing::Test {
  protected:
    ReadMetadataRaw() { asset.id = base::Uuid::new_v4(); }
    std::filesystem::path dng(const std::string& name) {
        // The default layout already holds a lens, a capture time and a position, which the tests
        // rely on.
        libraw::testing::DngLayout layout;
        auto path = dir.path() / name;
        libraw::testing::write_file(path, libraw::testing::make_dng(layout).bytes);
        return path;
    }
    std::filesystem::path jpeg(const std::string& name, const TiffBuilder& exif,
                               std::uint32_t width = 40, std::uint32_t height = 30) {
        auto path = dir.path() / name;
        exif::testing::write_file(path.string(), jpeg_with(exif, width, height));
        return path;
    }
    std::filesystem::path heif(const std::string& name) {
        auto path = dir.path() / name;
        heif::testing::write_file(
            path, heif::testing::encode_heif(heif::testing::two_colour_image(64, 48)));
        return path;
    }
    AssetMetadata read(const std::vector<data::File>& files) {
        return read_metadata_raw(asset, files);
    }

    libraw::testing::TempDir dir;
    data::Asset asset;
};

TEST_F(ReadMetadataRaw, JpegOverwritesRawButKeepsWhatItDoesNotCarry) {
    TiffBuilder exif(exif::testing::Order::Little);
    exif.ascii(Ifd::Ifd0, 272, "JPEG Camera").ascii(Ifd::Exif, 36867, "2024:01:02 03:04:05");
    // Both files carry a model and a capture time, so the checks below show the JPEG's values
    // replacing the RAW's, while lens and location survive from the RAW.
    auto m = read(
        {entry(dng("IMG_1.DNG"), FileType::RAW), entry(jpeg("IMG_1.JPG", exif), FileType::JPEG)});
    EXPECT_EQ(m.asset_id, asset.id);
    EXPECT_EQ(m.width, 40u);
    EXPECT_EQ(m.height, 30u);
    EXPECT_EQ(m.model, "JPEG Camera");
    EXPECT_EQ(m.lens, "Test Lens 50mm");  // only the RAW carries it
    ASSERT_TRUE(m.capture_time);
    EXPECT_EQ(base::format_db(*m.capture_time), "2024-01-02 03:04:05");
    EXPECT_TRUE(m.modified_at);
    ASSERT_TRUE(m.location);
    EXPECT_LT(m.location->first, 0.0f);  // the fixture is south and west
    EXPECT_LT(m.location->second, 0.0f);
}

TEST_F(ReadMetadataRaw, SidecarHasTheLastWordAndIsReadEvenWhenStyled) {
    TiffBuilder exif(exif::testing::Order::Little);
    // The JPEG says orientation 3 and the sidecar 6; the rotation check below expects 6, so the
    // sidecar must be applied after the EXIF.
    exif.short_(Ifd::Ifd0, 274, {3});
    auto sidecar = dir.path() / "IMG_1.xmp";
    // Blank space around the packet must not stop it from being parsed.
    write_text(sidecar,
               "\n  " +
                   xmp_doc("xmp:Rating=\"-1\" xmp:Label=\"Red\" tiff:Orientation=\"6\" "
                           "xmpDM:good=\"False\" aux:Lens=\"Sidecar Lens\" "
                           "crs:HasCrop=\"True\" crs:CropLeft=\"0.1\" crs:CropTop=\"0.2\" "
                           "crs:CropRight=\"0.9\" crs:CropBottom=\"0.8\" crs:CropAngle=\"1.5\"") +
                   "\n");
    auto m = read(
        {entry(jpeg("IMG_1.JPG", exif), FileType::JPEG), entry(sidecar, FileType::Sidecar, true)});
    EXPECT_EQ(m.rating, -1);
    EXPECT_EQ(m.color, "Red");
    EXPECT_EQ(m.rotation, data::Rotation::try_from(6).value());
    // An explicit False has to arrive as false, which differs from an empty optional.
    EXPECT_EQ(m.tag_reject, false);
    EXPECT_EQ(m.lens, "Sidecar Lens");
    ASSERT_TRUE(m.crop);
    EXPECT_FLOAT_EQ(m.crop->left, 0.1f);
    EXPECT_FLOAT_EQ(m.crop->angle, 1.5f);
}

TEST_F(ReadMetadataRaw, ValuesThatDoNotConvertLeaveTheField) {
    struct Case {
        const char* attributes;
        std::optional<std::int32_t> rating;
        std::optional<std::int32_t> rotation;
    };
    // Each row lists the rating and rotation expected afterwards, starting from 1 and 2. "+5"
    // converts to 5, but "3.0", a lone "+" and a leading space do not, so the rating stays 1.
    // Orientation codes run from 1 to 8: 9 leaves the 2 in place and 8 replaces it.
    const Case cases[] = {
        {"xmp:Rating=\"+5\"", 5, 2},      {"xmp:Rating=\"3.0\"", 1, 2},
        {"xmp:Rating=\"+\"", 1, 2},       {"xmp:Rating=\" 3\"", 1, 2},
        {"tiff:Orientation=\"9\"", 1, 2}, {"tiff:Orientation=\"8\"", 1, 8},
    };
    for (const auto& c : cases) {
        AssetMetadata m;
        // Starting from set values tells a field left alone from one that was cleared.
        m.rating = 1;
        m.rotation = data::Rotation::try_from(2).value();
        auto packet = xmp::XmpPacket::try_from_str(xmp_doc(c.attributes));
        ASSERT_TRUE(packet.ok());
        apply_xmp_metadata(m, *packet);
        EXPECT_EQ(m.rating, c.rating) << c.attributes;
        ASSERT_TRUE(m.rotation);
        EXPECT_EQ(m.rotation->code(), c.rotation) << c.attributes;
    }
}

TEST_F(ReadMetadataRaw, SizeSources) {
    TiffBuilder exif(exif::testing::Order::Little);
    exif.short_(Ifd::Ifd0, 274, {1});
    const auto h = heif("IMG_1.HEIC");
    // HEIF alone: its own size.
    auto m = read({entry(h, FileType::HEIF)});
    EXPECT_EQ(m.width, 64u);
    EXPECT_EQ(m.height, 48u);
    // A missing JPEG: its step ends at the status check and the HEIF size is taken.
    m = read({entry(dir.path() / "missing.jpg", FileType::JPEG), entry(h, FileType::HEIF)});
    EXPECT_EQ(m.width, 64u);
    // A JPEG whose bytes were read keeps the HEIF size out, even without a size of its own.
    auto garbage = dir.path() / "garbage.jpg";
    write_text(garbage, "not a jpeg");
    m = read({entry(garbage, FileType::JPEG), entry(h, FileType::HEIF)});
    EXPECT_FALSE(m.width);
    // A styled JPEG is never read.
    m = read({entry(jpeg("styled.jpg", exif), FileType::JPEG, true)});
    // The file is a valid 40 by 30 JPEG, so its style id is what keeps the width empty. The
    // modification time stays empty too.
    EXPECT_FALSE(m.width);
    EXPECT_FALSE(m.modified_at);
    // No files: only the identifier.
    m = read({});
    AssetMetadata only_id;
    only_id.asset_id = asset.id;
    // Comparing whole records catches a stray value in a field the test does not name.
    EXPECT_EQ(m, only_id);
}

}  // namespace
}  // namespace tavo::engine::meta
