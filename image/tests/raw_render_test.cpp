// RAW rendering, the tone curve, embedded-preview conversion and file kinds by extension.

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include "base/log.hpp"
#include "image/file_type.hpp"
#include "image/raw_render.hpp"
#include "image/smoothing_spline.hpp"
#include "image/tests/raw_fixtures.hpp"

namespace tavo::image {
namespace {

using libraw::testing::TempDir;
using Kind = PreviewFormat::Kind;

TEST(FileTypeTest, ExtensionsAndPaths) {
    // The last extension of the last path component decides, in any letter case, and nothing is
    // read from disk. "x.tar.DNG" is RAW, "dir.jpg/file" has no extension of its own, ".jpg" is a
    // bare name starting with a dot, and an extension that is not valid UTF-8 matches nothing.
    const std::vector<std::pair<std::string, std::optional<FileType>>> cases = {
        {"a.CR2", FileType::RAW},   {"a.cr3", FileType::RAW},       {"b.3fr", FileType::RAW},
        {"c.Jpeg", FileType::JPEG}, {"c.jpg", FileType::JPEG},      {"d.xmp", FileType::Sidecar},
        {"e.heic", FileType::HEIF}, {"e.HIF", FileType::HEIF},      {"x.tar.DNG", FileType::RAW},
        {"f.txt", std::nullopt},    {".jpg", std::nullopt},         {"noext", std::nullopt},
        {"..", std::nullopt},       {"dir.jpg/file", std::nullopt}, {"g.\xff\xfe", std::nullopt},
    };
    for (const auto& [path, kind] : cases) {
        EXPECT_EQ(file_type_of_path(path), kind) << path;
    }
    EXPECT_EQ(file_type_from_extension("arw"), FileType::RAW);
    // The lookup takes the extension without its dot and needs a full match: beginning with "JPG"
    // is not enough.
    EXPECT_EQ(file_type_from_extension("JPGX"), std::nullopt);
}

TEST(SmoothingSplineTest, InterpolatesAtOneFitsALineAtZeroAndSmoothsBetween) {
    const std::vector<double> x = {0, 0.2, 0.5, 0.7, 1}, y = {0, 0.5, 0.4, 0.9, 1};
    // A smoothing parameter of 1 means no smoothing, so the curve must pass through each of the
    // uneven points.
    const SmoothingSpline exact(x, y, 1.0);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(exact(x[i]), y[i], 1e-9);

    const SmoothingSpline line(x, y, 0.0);  // the least-squares straight line
    double mx = 0, my = 0;
    // The means over the five points are 0.48 for x and 0.56 for y.
    for (std::size_t i = 0; i < x.size(); ++i) mx += x[i] / 5, my += y[i] / 5;
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
    // The least-squares slope is the covariance over the variance, here 0.586 / 0.628, about
    // 0.933. The fitted line runs through the point of the means, which gives the expression
    // checked below.
    const double slope = sxy / sxx;
    for (double t : {0.0, 0.3, 0.9}) EXPECT_NEAR(line(t), my + slope * (t - mx), 1e-9);

    // With no parameter given, the spline picks one itself. Only its range is pinned: strictly
    // between the straight line and exact interpolation.
    const SmoothingSpline automatic(x, y);
    EXPECT_GT(automatic.smooth(), 0.0);
    EXPECT_LT(automatic.smooth(), 1.0);
}

TEST(ToneCurveTest, TablesFollowTheCurvesAndClamp) {
    for (const ToneCurve* curve : {&arw_tone_curve(), &default_tone_curve()}) {
        const auto table = tone_curve_table(*curve);
        // One entry for each possible 16-bit sample, so any sample can be used directly as an
        // index.
        ASSERT_EQ(table.size(), 65536u);
        EXPECT_LT(table[0], 2000);
        EXPECT_GT(table[65535], 63000);
        // Brightens the mid-tones like the control points say.
        EXPECT_GT(table[32768], 40000);
    }
    // A curve that overshoots both ends is clamped to 0 and 65535.
    const auto clamped = tone_curve_table(ToneCurve{{0, 0.5, 1}, {-0.5, 0.5, 1.5}});
    // The curve reaches -0.5 at the left end and 1.5 at the right. Scaled to 16 bits both lie
    // outside the range, and without clamping they could not be stored as what they mean, black
    // and white.
    EXPECT_EQ(clamped[0], 0);
    EXPECT_EQ(clamped[65535], 65535);
}

TEST(RenderRawTest, DevelopsTheRawDataWithTheCurveChosenByExtension) {
    TempDir dir;
    const auto dng = testing::write_raw(dir.path(), "a.dng");
    base::log::ScopedCapture capture;
    auto jpeg = render_raw(dng);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().chain();
    // 64 x 64 is the size of the RAW data. The embedded preview is 160 x 120, so this result was
    // developed and not copied from the preview.
    EXPECT_EQ(*jpeg_size(*jpeg), (Dimensions{64, 64}));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "rendering RAW data into JPEG for: " + dng.string()));

    // The same bytes under other names: .ARW and .arw share the ARW curve; .NEF does not.
    std::filesystem::copy_file(dng, dir.path() / "b.ARW");
    std::filesystem::copy_file(dng, dir.path() / "c.arw");
    std::filesystem::copy_file(dng, dir.path() / "d.NEF");
    auto upper = render_raw(dir.path() / "b.ARW");
    auto lower = render_raw(dir.path() / "c.arw");
    auto nef = render_raw(dir.path() / "d.NEF");
    ASSERT_TRUE(upper.ok() && lower.ok() && nef.ok());
    EXPECT_EQ(*upper, *lower);
    EXPECT_NE(*upper, *nef);
    // DNG and NEF share the default curve. Equal bytes also show that rendering the same data
    // twice gives the same JPEG.
    EXPECT_EQ(*nef, *jpeg);
}

TEST(RenderRawTest, RefusesOtherFilesWithTheFailingStep) {
    TempDir dir;
    // No such file is written, so the refusal depends on the extension alone and comes before any
    // attempt to open it.
    auto not_raw = render_raw(dir.path() / "photo.jpg");
    ASSERT_FALSE(not_raw.ok());
    EXPECT_EQ(not_raw.error().message(), "Not a RAW file: " + (dir.path() / "photo.jpg").string());

    const auto text = dir.path() / "x.CR2";
    // The name passes the extension check while the content is plain text, so the failure has to
    // come from LibRaw and appears as the cause.
    libraw::testing::write_file(text, std::vector<std::uint8_t>(3000, 'a'));
    auto bad = render_raw(text);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to open RAW file " + text.string());
    ASSERT_NE(bad.error().cause(), nullptr);
    EXPECT_EQ(bad.error().cause()->message().rfind("LibRaw Error: ", 0), 0u);
}

// Encodes a single grey image as HEVC through libheif and collects the container in memory. An
// empty result means that nothing was written, which the caller checks.
std::vector<std::uint8_t> heic_of(std::uint32_t w, std::uint32_t h) {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
    heif_image* image = nullptr;
    heif_image_create(static_cast<int>(w), static_cast<int>(h), heif_colorspace_RGB,
                      heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, static_cast<int>(w), static_cast<int>(h),
                         8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Rows are filled one at a time at the stride libheif reports, which may be larger than the w
    // * 3 bytes of pixels in a row.
    for (std::uint32_t y = 0; y < h; ++y) std::memset(plane + y * stride, 120, w * 3);
    heif_context_encode_image(ctx, image, encoder, nullptr, nullptr);
    std::vector<std::uint8_t> bytes;
    heif_writer writer{};
    writer.writer_api_version = 1;
    // The lambda captures nothing so that it can convert to the C function pointer. The target
    // vector arrives through the user pointer instead, and appending keeps earlier data if the
    // output comes in several pieces.
    writer.write = [](heif_context*, const void* data, size_t size, void* user) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(user);
        out->insert(out->end(), static_cast<const std::uint8_t*>(data),
                    static_cast<const std::uint8_t*>(data) + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
    };
    heif_context_write(ctx, &writer, &bytes);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    return bytes;
}

TEST(PreviewToJpegTest, EachPreviewForm) {
    TempDir dir;
    const auto dng = testing::write_raw(dir.path(), "a.dng");
    const auto jpeg = testing::flat_jpeg(40, 30);
    auto same = preview_to_jpeg({jpeg, {Kind::Jpeg}}, dng);
    ASSERT_TRUE(same.ok());
    // A JPEG preview is handed back byte for byte, without being encoded again.
    EXPECT_EQ(*same, jpeg);

    auto bitmap =
        preview_to_jpeg({std::vector<std::uint8_t>(57'600, 9), {Kind::Bitmap, 160, 120}}, dng);
    ASSERT_TRUE(bitmap.ok()) << bitmap.error().chain();
    EXPECT_EQ(*jpeg_size(*bitmap), (Dimensions{160, 120}));
    // 160 * 120 * 3 is 57,600, so the buffer above fits exactly and one byte less is refused.
    EXPECT_FALSE(
        preview_to_jpeg({std::vector<std::uint8_t>(57'599, 9), {Kind::Bitmap, 160, 120}}, dng)
            .ok());

    for (auto [kind, text] :
         {std::pair{Kind::Unknown, "Unknown"}, std::pair{Kind::Unsupported, "Unsupported"}}) {
        // The bytes are a good JPEG, so the declared kind alone decides and the content is not
        // examined to rescue the call.
        auto r = preview_to_jpeg({jpeg, {kind}}, dng);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), std::string("unsupported RAW preview format: ") + text);
    }
}

TEST(PreviewToJpegTest, HeifContainerIsConvertedAndABareStreamFallsBackToRendering) {
    TempDir dir;
    const auto dng = testing::write_raw(dir.path(), "a.dng");
    const auto heic = heic_of(96, 64);
    // Stops here when the encoder delivered nothing, so a limited libheif build is not mistaken
    // for a conversion error.
    ASSERT_FALSE(heic.empty()) << "libheif could not encode HEVC here";
    base::log::ScopedCapture capture;
    auto converted = preview_to_jpeg({heic, {Kind::Heif}}, dng);
    ASSERT_TRUE(converted.ok()) << converted.error().chain();
    EXPECT_EQ(*jpeg_size(*converted), (Dimensions{96, 64}));
    // Checked before the second conversion, because the same capture goes on to receive the
    // fallback message.
    EXPECT_FALSE(capture->contains("falling back to render_raw"));

    const std::vector<std::uint8_t> bare = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
    auto rendered = preview_to_jpeg({bare, {Kind::Heif}}, dng);
    ASSERT_TRUE(rendered.ok()) << rendered.error().chain();
    // The fallback renders the file passed as second argument, so its output must equal a direct
    // render of that DNG.
    EXPECT_EQ(*rendered, *render_raw(dng));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Debug,
        "Embedded HEIF preview was not a valid HEIF container (likely a bare HEVC bitstream "
        "from a CR3); falling back to render_raw"));
}

}  // namespace
}  // namespace tavo::image
