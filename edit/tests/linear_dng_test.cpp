// The stand-in's DNG files: what is written reads back exactly, LibRaw and exiftool read
// them as DNGs with a JPEG preview, and damaged bytes are refused.

#include <cstdlib>

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include "edit/linear_dng.hpp"
#include "edit/tests/edit_fixtures.hpp"
#include "libraw/raw_handle.hpp"

namespace tavo::edit {
namespace {

namespace fs = std::filesystem;

// Builds a small, fully repeatable DNG description. The values differ from likely defaults, so a
// field lost in writing or reading shows up in the comparison.
LinearDng sample(std::uint32_t w, std::uint32_t h) {
    LinearDng d;
    d.image.width = w;
    d.image.height = h;
    for (std::uint32_t i = 0; i < w * h * 3; ++i) {
        // Three 16-bit samples per pixel, in a pattern that wraps: sample 1771 is 65527 and sample
        // 1772 is 65564 - 65536 = 28. The 48x32 image thus uses high and low bytes alike, which
        // would expose swapped bytes.
        d.image.pixels.push_back(static_cast<std::uint16_t>(i * 37 % 65536));
    }
    d.camera.make = "Tavo";
    d.camera.model = "Sample Body";
    d.camera.orientation = 6;
    d.camera.iso = 400;
    d.camera.exposure_time = 0.008;
    d.camera.f_number = 2.8;
    d.camera.date_time_original = "2024:05:01 10:20:30";
    d.xmp = testing::develop_xmp("crs:Exposure2012=\"+0.50\"");
    d.preview = testing::grey_jpeg(w, h);
    d.preview_width = w;
    d.preview_height = h;
    return d;
}

TEST(LinearDng, ReadsBackWhatWasWrittenAndLibRawSeesADngWithItsPreview) {
    const LinearDng in = sample(48, 32);
    const auto bytes = write_linear_dng(in);
    auto out = read_linear_dng(bytes);
    ASSERT_TRUE(out.ok()) << out.error().chain();
    // Comparing all 48 * 32 * 3 = 4608 samples, together with the width below, also settles the
    // height.
    EXPECT_EQ(out->image.pixels, in.image.pixels);
    EXPECT_EQ(out->image.width, 48u);
    EXPECT_EQ(out->camera.make, "Tavo");
    EXPECT_EQ(out->camera.model, "Sample Body");
    EXPECT_EQ(out->camera.orientation, 6);
    EXPECT_EQ(out->camera.iso, 400u);
    // 2.8 has no exact binary form, so the value is compared within a tolerance.
    EXPECT_NEAR(*out->camera.f_number, 2.8, 1e-6);
    EXPECT_EQ(out->camera.date_time_original, "2024:05:01 10:20:30");
    EXPECT_EQ(out->xmp, in.xmp);

    libraw::testing::TempDir dir;
    const fs::path path = dir.path() / "a.dng";
    libraw::testing::write_file(path, bytes);
    auto handle = libraw::open_libraw(path);
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    libraw_data_t* data = handle->data();
    EXPECT_EQ(data->sizes.raw_width, 48);
    EXPECT_EQ(data->sizes.raw_height, 32);
    // LibRaw fills the thumbnail fields only when the thumbnail is unpacked, so this must come
    // before they are read.
    ASSERT_EQ(libraw_unpack_thumb(data), LIBRAW_SUCCESS);
    EXPECT_EQ(data->thumbnail.tformat, LIBRAW_THUMBNAIL_JPEG);
    // The same length as the input shows that the preview was not encoded again on the way in.
    EXPECT_EQ(data->thumbnail.tlength, in.preview.size());
    ASSERT_EQ(libraw_unpack(data), LIBRAW_SUCCESS);

    // Three -s options print bare values, one per line, in the order asked for. The # makes
    // exiftool print the orientation as its number, 6, instead of a description.
    const std::string cmd = "exiftool -s -s -s -FileType -Make -Orientation# '" + path.string() +
                            "' > '" + (dir.path() / "exif.txt").string() + "'";
    // Needs exiftool on the PATH; a shell that cannot find it returns a nonzero status.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string text;
    for (auto c : testing::read_bytes(dir.path() / "exif.txt"))
        text.push_back(static_cast<char>(c));
    EXPECT_EQ(text, "DNG\nTavo\n6\n");
}

TEST(LinearDng, RefusesDamagedOrForeignBytes) {
    const auto good = write_linear_dng(sample(8, 8));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases{{"empty", {}}, {"big-endian header", {'M', 'M', 0, 42, 0, 0, 0, 8}}};
    auto truncated = good;
    truncated.resize(good.size() - 10);  // cuts the last strip
    cases.push_back({"cut strip", truncated});
    auto bad_ifd = good;
    // Bytes 4 to 7 of a TIFF header hold this offset, low byte first here. Setting the lower two
    // makes it at least 65535, far more than this 8x8 file holds.
    bad_ifd[4] = 0xff;  // IFD0 offset past the end
    bad_ifd[5] = 0xff;
    cases.push_back({"ifd outside", bad_ifd});
    // A well-formed DNG, but with one colour sample per pixel in a filter mosaic: the reader must
    // refuse it although nothing in it is damaged.
    libraw::testing::DngLayout cfa;
    cases.push_back({"camera CFA DNG", libraw::testing::make_dng(cfa).bytes});
    for (const auto& c : cases) {
        EXPECT_FALSE(read_linear_dng(c.bytes).ok()) << c.name;
    }
}

}  // namespace
}  // namespace tavo::edit
