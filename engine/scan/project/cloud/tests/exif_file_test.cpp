/*
 * Checks read_exif_from_file on real files in a temporary directory: which container it
 * recognises, how it reaches the JPEG inside a RAF file, and the exact error text for each way of
 * failing. Files come from the EXIF builders, and the camera model written into each one serves as
 * the marker that the right block was read.
 */
#include "engine/scan/project/cloud/exif_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "exif/tests/exif_builder.hpp"

namespace tavo::engine::scan::project::cloud {
namespace {

using exif::testing::Bytes;
using exif::testing::TiffBuilder;
using Ifd = TiffBuilder::Ifd;

// Gives each test its own directory, named after the test, so tests of this fixture do not see
// each other's files; it is removed with its contents afterwards.
class ReadExifFromFile : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir =
            std::filesystem::temp_directory_path() /
            ("exif_file_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path write(const std::string& name, const Bytes& bytes) {
        const auto path = m_dir / name;
        exif::testing::write_file(path.string(), bytes);
        return path;
    }

    std::filesystem::path m_dir;
};

Bytes exif_jpeg(const std::string& model) {
    TiffBuilder b(exif::testing::Order::Big);
    // Tag 272 is the TIFF Model field, the one model_of reads back; 274 is Orientation.
    b.ascii(Ifd::Ifd0, 272, model).short_(Ifd::Ifd0, 274, {6});
    return exif::testing::jpeg_with_exif(b.build());
}

// A missing field gives an empty string, so the comparison fails with a readable message. A field
// that is present must be ASCII with at least one piece, since the pointer is used without a
// check.
std::string model_of(const exif::ExifData& exif) {
    const auto* f = exif.get(272, exif::ExifGroup::Tiff);
    return f ? f->value.as<std::vector<std::string>>()->front() : "";
}

TEST_F(ReadExifFromFile, ContentDecidesTheContainer) {
    const auto jpeg = write("IMG_1.JPG", exif_jpeg("jpeg body"));
    // The name says raw but the bytes are a JPEG, so a reader that went by the extension would not
    // find the model.
    const auto named_raw = write("IMG_2.NEF", exif_jpeg("jpeg named nef"));
    TiffBuilder tiff;
    tiff.ascii(Ifd::Ifd0, 272, "bare tiff");
    const auto dng = write("IMG_3.DNG", tiff.build());
    // "FUJIFILM" followed by something else is not a RAF file.
    Bytes not_raf = exif_jpeg("x");
    // Sixteen bytes that only begin like a RAF signature, put before a good JPEG. The read must
    // fail: the JPEG behind them is not searched for.
    const std::string fuji = "FUJIFILMXXXXXXXX";
    not_raf.insert(not_raf.begin(), fuji.begin(), fuji.end());
    const auto fake_raf = write("IMG_4.RAF", not_raf);

    for (const auto& [path, model] : std::vector<std::pair<std::filesystem::path, std::string>>{
             {jpeg, "jpeg body"}, {named_raw, "jpeg named nef"}, {dng, "bare tiff"}}) {
        auto r = read_exif_from_file(path);
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(model_of(*r), model);
    }
    auto r = read_exif_from_file(fake_raf);
    ASSERT_FALSE(r.ok());
    // message() is the outermost text only, so the underlying parser error is left open here.
    EXPECT_EQ(r.error().message(), "parsing EXIF from " + fake_raf.string());
}

TEST_F(ReadExifFromFile, RafEmbeddedJpeg) {
    const Bytes jpeg = exif_jpeg("X-T5");
    const auto raf = write("DSCF1.RAF", exif::testing::raf_with_jpeg(jpeg));
    auto r = read_exif_from_file(raf);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(model_of(*r), "X-T5");
}

TEST_F(ReadExifFromFile, FailuresNameTheirStep) {
    const Bytes jpeg = exif_jpeg("X-T5");
    // The builder puts the JPEG at offset 160, so this is the whole file length that the bounds
    // messages must quote.
    const auto raf_len = static_cast<std::uint32_t>(160 + jpeg.size());
    const std::string dir = m_dir.string();
    struct Case {
        std::string name;
        std::optional<Bytes> content;  // none: no file
        std::string chain;             // with {} for the path
    };
    Bytes header_cut = exif::testing::raf_with_jpeg(jpeg);
    // The offset field takes bytes 84 to 87; a file of 86 bytes holds just the first two of them.
    header_cut.resize(86);
    // Start and end markers with nothing between: a recognisable JPEG without an EXIF segment.
    Bytes no_exif{0xFF, 0xD8, 0xFF, 0xD9};
    // The bounds cases sit on the edges: length 0, one byte too many, and 4294967295 + 10. That
    // last sum is 4294967305, which would wrap to 9 in 32 bits and seem to fit, so the check has
    // to add in a wider type.
    const std::vector<Case> cases = {
        {"missing file", std::nullopt,
         "opening {} for EXIF read: No such file or directory (os error 2)"},
        {"empty file", Bytes{}, "parsing EXIF from {}: unknown image format"},
        {"15 bytes", Bytes(15, 'a'), "parsing EXIF from {}: unknown image format"},
        {"jpeg without exif", no_exif, "parsing EXIF from {}: no EXIF data in the JPEG file"},
        {"raf length 0", exif::testing::raf_with_jpeg(jpeg, std::nullopt, 0),
         "{} declares an embedded JPEG at 160+0 that does not fit in " + std::to_string(raf_len) +
             " bytes"},
        {"raf one byte past the end",
         exif::testing::raf_with_jpeg(jpeg, std::nullopt,
                                      static_cast<std::uint32_t>(jpeg.size() + 1)),
         "{} declares an embedded JPEG at 160+" + std::to_string(jpeg.size() + 1) +
             " that does not fit in " + std::to_string(raf_len) + " bytes"},
        {"raf offset overflowing 32 bits", exif::testing::raf_with_jpeg(jpeg, 0xFFFFFFFFu, 10),
         "{} declares an embedded JPEG at 4294967295+10 that does not fit in " +
             std::to_string(raf_len) + " bytes"},
        {"raf header cut inside the offset field", header_cut,
         "reading 4 bytes at offset 84 in {}: failed to fill whole buffer"},
        {"raf jpeg without exif", exif::testing::raf_with_jpeg(no_exif),
         "parsing EXIF from the JPEG embedded in {}: no EXIF data in the JPEG file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = m_dir / "photo.RAF";
        // Every case uses the same path, so the previous file must go first; otherwise the
        // missing-file case could find one. Removing a file that does not exist is no error.
        std::filesystem::remove(path);
        if (c.content) write("photo.RAF", *c.content);
        auto r = read_exif_from_file(path);
        ASSERT_FALSE(r.ok());
        std::string expected = c.chain;
        // Replaces the first {} only; each expected chain names the path once.
        expected.replace(expected.find("{}"), 2, path.string());
        EXPECT_EQ(r.error().chain(), expected);
    }
}

TEST_F(ReadExifFromFile, RafBoundsAtTheLimits) {
    const Bytes jpeg = exif_jpeg("X-H2");
    // Offset plus length exactly at the end of the file is accepted.
    auto r = read_exif_from_file(write("exact.RAF", exif::testing::raf_with_jpeg(jpeg)));
    EXPECT_TRUE(r.ok());

    // A 64 MiB + 1 byte JPEG is refused even when the (sparse) file is large enough.
    const auto big =
        write("big.RAF", exif::testing::raf_with_jpeg(jpeg, std::nullopt, kMaxRafJpegLength + 1));
    // The JPEG would end at 160 + 67108865 = 67109025 and the file has 67109124 bytes, so it fits;
    // only the length limit can cause the refusal.
    std::filesystem::resize_file(big, 160 + std::uint64_t{kMaxRafJpegLength} + 100);
    r = read_exif_from_file(big);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(),
              big.string() + " declares an embedded JPEG at 160+67108865 that does not fit in " +
                  std::to_string(160 + std::uint64_t{kMaxRafJpegLength} + 100) + " bytes");
    // The refusal is an error of its own and wraps no read or parse error.
    EXPECT_EQ(r.error().cause(), nullptr);
}

}  // namespace
}  // namespace tavo::engine::scan::project::cloud
