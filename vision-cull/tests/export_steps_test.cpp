// The export's argument checks, orientation rule, resolution and size-limit search.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>

#include "test_support.hpp"
#include "vision-cull/export/export_command.hpp"
#include "vision-cull/export/export_steps.hpp"
#include "vision-cull/export/image_processing.hpp"

namespace tavo::vision_cull {
namespace {

using testing::TempDir;

// Most cases contain more than one fault, and the message of the earliest step must win. The order
// is argument count, maximum size, quality, job file, format, bit depth and colour space.
TEST(ExportArguments, FailuresComeInStepOrder) {
    TempDir dir;
    const std::string good_job = (dir / "job.json").string();
    testing::write_bytes(good_job, "{}");
    const std::string p3_16 = (dir / "p3.json").string();
    // Holds two faults, so with a good format the bit depth must be reported before the colour
    // space.
    testing::write_bytes(p3_16, R"({"bit_depth":12,"color_space":"Rec2020"})");
    const std::string bad_space = (dir / "space.json").string();
    testing::write_bytes(bad_space, R"({"color_space":"Rec2020"})");
    const std::string bad_mark = (dir / "mark.json").string();
    // The bad depth is there to show that the watermark check, being part of decoding, comes
    // first.
    testing::write_bytes(bad_mark, R"({"watermark":{"opacity":1e999},"bit_depth":12})");
    const std::string broken = (dir / "broken.json").string();
    testing::write_bytes(broken, R"({"resize":{"mode":"width","value":3}})");
    const std::string missing = (dir / "missing.json").string();
    // Sparse: the tool must refuse it by its length without reading it whole.
    const std::string huge = (dir / "huge.json").string();
    testing::write_bytes(huge, "{}");
    // 600 << 20 is 629,145,600 bytes, far above the limit of 16,777,216. Extending the file this
    // way avoids writing that much data.
    std::filesystem::resize_file(huge, 600u << 20);

    struct Case {
        std::vector<std::string> tail;  // after "export"
        std::string message;            // exact, or a prefix when it ends with ": "
    };
    // The second row has a bad size, a bad quality, an unknown format and a missing job file, yet
    // reports the size. In the fourth row "+10" passes as a size, because the quality is what gets
    // refused.
    const Case cases[] = {
        {{"s", "d", "jpg", "10", "90"},
         "usage: export <src> <dst> <format> <maxPx> <quality> <job_json_path>"},
        {{"s", "d", "webp", "-5", "0", missing}, "invalid maxPx -5"},
        {{"s", "d", "jpg", "1 0", "90", good_job}, "invalid maxPx 1 0"},
        {{"s", "d", "jpg", "+10", "0", good_job}, "invalid quality 0"},
        {{"s", "d", "jpg", "10", "101", good_job}, "invalid quality 101"},
        {{"s", "d", "webp", "10", "90", missing}, "cannot read job file " + missing + ": "},
        {{"s", "d", "webp", "10", "90", huge},
         "cannot read job file " + huge + ": more than the 16777216 bytes a job file may have"},
        {{"s", "d", "webp", "10", "90", bad_mark},
         "watermark opacity/scale is not a finite number"},
        {{"s", "d", "webp", "10", "90", broken}, "invalid job JSON: "},
        {{"s", "d", "WebP", "10", "90", p3_16}, "unsupported format WebP"},
        {{"s", "d", "heif", "10", "90", p3_16}, "bit_depth must be 8 or 16"},
        {{"s", "d", "png", "10", "90", bad_space}, "unsupported color_space \"Rec2020\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"tavo-vision-cull", "export"};
        args.insert(args.end(), c.tail.begin(), c.tail.end());
        const auto failure = run_export(args);
        ASSERT_TRUE(failure.has_value()) << c.message;
        // Messages ending in a colon and a space continue with text from the system or the JSON
        // parser, so just their start is compared. The rest must match in full.
        if (c.message.size() > 2 && c.message.compare(c.message.size() - 2, 2, ": ") == 0) {
            EXPECT_EQ(failure->message.rfind(c.message, 0), 0u) << failure->message;
            EXPECT_GT(failure->message.size(), c.message.size()) << failure->message;
        } else {
            EXPECT_EQ(failure->message, c.message);
        }
    }
}

// Names match in any letter case, and both spellings of JPEG, TIFF and HEIC are known. An unknown
// name gives an empty result. 16-bit output needs both a format that supports it, PNG or TIFF, and
// a job depth of 16.
TEST(ExportFormats, TypesAndBitDepths) {
    EXPECT_EQ(output_type_of("jpg"), OutputType::Jpeg);
    EXPECT_EQ(output_type_of("Jpeg"), OutputType::Jpeg);
    EXPECT_EQ(output_type_of("png"), OutputType::Png);
    EXPECT_EQ(output_type_of("TIF"), OutputType::Tiff);
    EXPECT_EQ(output_type_of("tiff"), OutputType::Tiff);
    EXPECT_EQ(output_type_of("heif"), OutputType::Heic);
    EXPECT_EQ(output_type_of("HEIC"), OutputType::Heic);
    EXPECT_FALSE(output_type_of("webp").has_value());
    EXPECT_TRUE(output_is_16_bit(OutputType::Png, 16));
    EXPECT_TRUE(output_is_16_bit(OutputType::Tiff, 16));
    EXPECT_FALSE(output_is_16_bit(OutputType::Jpeg, 16));
    EXPECT_FALSE(output_is_16_bit(OutputType::Heic, 16));
    EXPECT_FALSE(output_is_16_bit(OutputType::Png, 8));
}

TEST(EffectiveOrientation, CameraAspectDecidesQuarterTurns) {
    // Builds a job with the given orientation and, on request, a landscape sensor of 6000x4000.
    // Without the flag source_exif stays empty, so the rule has no sensor size to compare with.
    auto job_with = [](std::optional<std::int64_t> orientation, bool sensor) {
        ExportJob job;
        job.source_orientation = orientation;
        if (sensor) {
            job.source_exif = ExportSourceExif{};
            job.source_exif->sensor_width = 6000;
            job.source_exif->sensor_height = 4000;
        }
        return job;
    };
    struct Case {
        std::int64_t file;
        std::optional<std::int64_t> source;
        bool sensor;
        std::int64_t w, h;
        int expected;
    };
    // The pixel shape tells whether a quarter turn was already made. For a landscape sensor and
    // orientation 6, pixels of 6000x4000 still need the turn, while 4000x6000 were turned before
    // and give 1. Square pixels prove nothing, so the turn is kept. Without a sensor size,
    // landscape is assumed. Orientation 3 does not change the shape and applies as it is, and the
    // mirrored values 2 and 5 give 1.
    const Case cases[] = {
        {6, 8, true, 6000, 4000, 1},  // the file's own orientation wins
        {1, std::nullopt, true, 6000, 4000, 1},
        {1, 3, true, 4000, 6000, 3},
        {1, 6, true, 4000, 6000, 1},  // already upright
        {1, 6, true, 6000, 4000, 6},
        {1, 8, true, 4000, 4000, 8},
        {1, 6, false, 6000, 4000, 6},
        {1, 6, false, 4000, 4000, 6},
        {1, 8, false, 4000, 6000, 1},
        {1, 5, true, 6000, 4000, 1},
        {1, 2, false, 6000, 4000, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(effective_orientation(c.file, job_with(c.source, c.sensor), c.w, c.h), c.expected)
            << c.file << " " << c.source.value_or(0) << " " << c.w << "x" << c.h;
    }
    // A portrait sensor keeps a quarter turn only for portrait pixels.
    ExportJob portrait = job_with(6, true);
    portrait.source_exif->sensor_width = 4000;
    portrait.source_exif->sensor_height = 6000;
    EXPECT_EQ(effective_orientation(1, portrait, 4000, 6000), 6);
    EXPECT_EQ(effective_orientation(1, portrait, 6000, 4000), 1);
}

// Zero and negative values are raised to the lower end like any other small number, not treated as
// errors or as "not set".
TEST(OutputResolution, ClampedTo72Through1200) {
    EXPECT_EQ(output_resolution(0), 72.0);
    EXPECT_EQ(output_resolution(-3), 72.0);
    EXPECT_EQ(output_resolution(300), 300.0);
    EXPECT_EQ(output_resolution(5000), 1200.0);
}

TEST(SizeLimit, BisectionKeepsTheBestFittingQuality) {
    // A fake encoder whose output grows with the quality: q * 1000 bytes.
    int calls = 0;
    std::vector<int> qualities;
    // Counts each call, so the tests below can prove when no encoding took place.
    auto encode = [&](int q) -> base::Result<std::vector<std::uint8_t>> {
        ++calls;
        qualities.push_back(q);
        return std::vector<std::uint8_t>(static_cast<std::size_t>(q) * 1000u);
    };
    // Makes the already encoded input for a given quality without adding to the call count.
    auto at = [](int q) { return std::vector<std::uint8_t>(static_cast<std::size_t>(q) * 1000u); };

    auto fitted = fit_size_limit(at(100), 100, 50, "out.jpg", encode);
    ASSERT_TRUE(fitted.ok());
    EXPECT_EQ(fitted->size(), 51000u);  // quality 51 is the best that fits 51,200 bytes
    // Seven halvings are enough for a range of up to 127 qualities, so more calls would mean that
    // the search is no longer a bisection.
    EXPECT_LE(calls, 7);

    calls = 0;
    // 40,000 bytes are already under 51,200, so the input comes back unchanged without another
    // encoding.
    auto untouched = fit_size_limit(at(40), 40, 50, "out.jpg", encode);
    ASSERT_TRUE(untouched.ok());
    EXPECT_EQ(untouched->size(), 40000u);
    EXPECT_EQ(calls, 0);
    // A limit of 0 switches the check off, and even 100,000 bytes pass.
    auto no_limit = fit_size_limit(at(100), 100, 0, "out.jpg", encode);
    EXPECT_EQ(no_limit->size(), 100000u);
    EXPECT_EQ(calls, 0);

    auto at_one = fit_size_limit(at(1), 1, 0, "out.jpg", encode);
    EXPECT_TRUE(at_one.ok());
    // 5,000 bytes exceed 1,024 and there is no quality below 1, so the failure comes at once. The
    // call count is still 0 from the earlier reset.
    auto too_big_at_one = fit_size_limit(std::vector<std::uint8_t>(5000), 1, 1, "out.jpg", encode);
    ASSERT_FALSE(too_big_at_one.ok());
    EXPECT_EQ(too_big_at_one.error().message(), "cannot fit out.jpg under 1 KB");
    EXPECT_EQ(calls, 0);
}

TEST(SizeLimit, NothingFitsOrTheEncoderFails) {
    // This encoder returns 200 KB whatever the quality, so the search must end with an error
    // instead of returning its smallest try.
    auto huge = [](int) -> base::Result<std::vector<std::uint8_t>> {
        return std::vector<std::uint8_t>(200 * 1024);
    };
    auto r = fit_size_limit(std::vector<std::uint8_t>(300 * 1024), 90, 50, "out.jpg", huge);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "cannot fit out.jpg under 50 KB");

    auto broken = [](int) -> base::Result<std::vector<std::uint8_t>> {
        return base::Error("JPG encoding failed");
    };
    r = fit_size_limit(std::vector<std::uint8_t>(300 * 1024), 90, 50, "out.jpg", broken);
    ASSERT_FALSE(r.ok());
    // An encoder error is passed on as it is and not mistaken for a result that was too large.
    EXPECT_EQ(r.error().message(), "JPG encoding failed");
}

}  // namespace
}  // namespace tavo::vision_cull

namespace tavo::vision_cull {
namespace {

TEST(ExportBitmap, SizedTurnedConvertedAndWatermarked) {
    TempDir dir;
    const auto src = dir / "src.jpg";
    testing::write_jpeg(src, testing::gradient_rgb(3000, 2000));
    const auto srgb = *resolve_color_space("sRGB");
    const auto p3 = *resolve_color_space("Display P3");

    ExportJob job;
    // The third argument limits the long edge and the last one asks for 16 bits per channel. 2000
    // * 1024 / 3000 = 682.7, so the height is rounded to 683.
    auto sized = render_export_bitmap(src, job, 1024, srgb, false);
    ASSERT_TRUE(sized.ok()) << sized.error().message();
    EXPECT_EQ(sized->pixels.cols, 1024);
    EXPECT_EQ(sized->pixels.rows, 683);
    EXPECT_EQ(sized->pixels.type(), CV_8UC3);

    // A limit of 0 keeps the full size. The bitmap must also carry the profile of its target
    // colour space, so that the encoder can embed it.
    auto full = render_export_bitmap(src, job, 0, p3, true);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->pixels.cols, 3000);
    EXPECT_EQ(full->pixels.type(), CV_16UC3);
    EXPECT_EQ(full->icc, p3.icc);

    // A rendering that lost the camera's orientation is turned by the job's value.
    job.source_orientation = 6;
    auto turned = render_export_bitmap(src, job, 600, srgb, false);
    ASSERT_TRUE(turned.ok());
    // The quarter turn makes 3000x2000 into 2000x3000, and fitting the long edge to 600 then gives
    // 400x600.
    EXPECT_EQ(turned->pixels.cols, 400);
    EXPECT_EQ(turned->pixels.rows, 600);

    // The orientation must be cleared, or the marked picture would be 400x600 and could not be
    // compared with the plain one.
    job.source_orientation.reset();
    job.watermark.enabled = true;
    job.watermark.text = "Proof";
    job.watermark.opacity = 1.0;
    auto marked = render_export_bitmap(src, job, 600, srgb, false);
    auto plain = render_export_bitmap(src, ExportJob{}, 600, srgb, false);
    ASSERT_TRUE(marked.ok() && plain.ok());
    // NORM_INF is the largest difference in a single channel. Both pictures are rendered alike
    // apart from the watermark, so a large value shows that the text was drawn.
    EXPECT_GT(cv::norm(marked->pixels, plain->pixels, cv::NORM_INF), 100.0);

    const auto missing = dir / "none.jpg";
    auto r = render_export_bitmap(missing, ExportJob{}, 600, srgb, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "cannot read " + missing.string());
}

}  // namespace
}  // namespace tavo::vision_cull
