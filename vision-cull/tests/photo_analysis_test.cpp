#include <gtest/gtest.h>

#include <chrono>

#include "fake_detector.hpp"
#include "test_support.hpp"
#include "vision-cull/analysis/photo_analysis.hpp"

namespace tavo::vision_cull {
namespace {

using testing::CaptureIo;
using testing::FakeDetector;
using testing::TempDir;
namespace pk = property_keys;

ImageProperties props_with(const PropertyDict& exif, const PropertyDict& top = {},
                           const PropertyDict& tiff = {}) {
    ImageProperties p;
    p.top = top;
    p.dicts[pk::kExifDictionary] = exif;
    if (!tiff.empty()) p.dicts[pk::kTIFFDictionary] = tiff;
    return p;
}

TEST(MetadataFacts, ShutterApertureFocalAndIso) {
    struct Case {
        std::optional<double> t;
        const char* text;
    } shutter[] = {{0.004, "1/250s"}, {0.8, "1/1s"},     {0.6, "1/2s"}, {0.3, "1/3s"},
                   {2.0, "2.0s"},     {30.0, "30.0s"},   {1.0, "1.0s"}, {0.0, ""},
                   {-1.0, ""},        {std::nullopt, ""}};
    for (const auto& c : shutter) EXPECT_EQ(shutter_speed_text(c.t), c.text);

    auto facts =
        metadata_facts(props_with({{pk::kExifFNumber, 2.8},
                                   {pk::kExifFocalLength, 84.5},
                                   {pk::kExifISOSpeedRatings, std::vector<std::int64_t>{400, 800}},
                                   {pk::kExifLensModel, std::string("  RF 50mm\n")}},
                                  {}, {{pk::kTIFFMake, std::string(" Canon ")}}));
    EXPECT_FLOAT_EQ(facts.aperture, 2.8f);
    EXPECT_FLOAT_EQ(facts.focal_length_mm, 85.0f);
    EXPECT_EQ(facts.iso, 400u);
    EXPECT_EQ(facts.lens_model, "RF 50mm");
    EXPECT_EQ(facts.camera_make, "Canon");
    EXPECT_EQ(facts.camera_model, "");

    auto zero = metadata_facts(props_with({{pk::kExifFNumber, 0.0},
                                           {pk::kExifISOSpeedRatings, std::vector<std::int64_t>{0}},
                                           {pk::kExifFocalLength, std::int64_t{-3}}}));
    EXPECT_EQ(zero.aperture, 0.0f);
    EXPECT_EQ(zero.iso, 0u);
    EXPECT_EQ(zero.focal_length_mm, 0.0f);
    auto none = metadata_facts(std::nullopt);
    EXPECT_EQ(none.rotation, 1);
    EXPECT_EQ(none.width, 0u);
    EXPECT_FALSE(none.capture_timestamp_ms);
}

TEST(MetadataFacts, CaptureTimeWithSubSeconds) {
    struct Case {
        const char* date;
        std::optional<std::string> subsec;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"2024:06:01 14:30:05", std::string("12"), 1717252205120},
        {"2024:06:01 14:30:05", std::string("abc"), 1717252205000},
        {"2024:06:01 14:30:05", std::string("5"), 1717252205500},
        {"2024:06:01 14:30:05", std::string("123"), 1717252205123},
        {"2024:06:01 14:30:05", std::nullopt, 1717252205000},
        {"2024:02:29 00:00:00", std::nullopt, 1709164800000},
        {"2023:02:29 00:00:00", std::nullopt, std::nullopt},
        {"0000:00:00 00:00:00", std::nullopt, std::nullopt},
        {"2024-06-01 14:30:05", std::nullopt, std::nullopt},
        {"2024:06:01 14:30:05Z", std::nullopt, std::nullopt},
        {"1969:12:31 23:59:59", std::nullopt, -1000},
    };
    for (const Case& c : cases) {
        PropertyDict exif{{pk::kExifDateTimeOriginal, std::string(c.date)}};
        if (c.subsec) exif[pk::kExifSubsecTimeOriginal] = *c.subsec;
        EXPECT_EQ(metadata_facts(props_with(exif)).capture_timestamp_ms, c.ms) << c.date;
    }
}

TEST(MetadataFacts, OrientationTurnsThePixelSize) {
    struct Case {
        std::int64_t o;
        std::uint8_t rotation;
        std::uint32_t w;
        std::uint32_t h;
    } cases[] = {{1, 1, 6000, 4000}, {3, 3, 6000, 4000}, {6, 6, 4000, 6000}, {8, 8, 4000, 6000},
                 {5, 1, 4000, 6000}, {7, 1, 4000, 6000}, {2, 1, 6000, 4000}, {9, 1, 6000, 4000}};
    for (const Case& c : cases) {
        auto facts = metadata_facts(props_with({}, {{pk::kOrientation, c.o},
                                                    {pk::kPixelWidth, std::int64_t{6000}},
                                                    {pk::kPixelHeight, std::int64_t{4000}}}));
        EXPECT_EQ(facts.rotation, c.rotation) << c.o;
        EXPECT_EQ(facts.width, c.w) << c.o;
        EXPECT_EQ(facts.height, c.h) << c.o;
    }
    auto text_orientation = metadata_facts(props_with({}, {{pk::kOrientation, std::string("6")},
                                                           {pk::kPixelWidth, std::int64_t{6000}},
                                                           {pk::kPixelHeight, std::int64_t{0}}}));
    EXPECT_EQ(text_orientation.rotation, 6);
    EXPECT_EQ(text_orientation.width, 0u);  // a size below 1 is no size
}

TEST(OverallCullScore, Table) {
    EXPECT_FLOAT_EQ(overall_cull_score(100, false, 0), 0.99f);
    EXPECT_FLOAT_EQ(overall_cull_score(50, false, 0), 0.66f);
    EXPECT_FLOAT_EQ(overall_cull_score(50, false, 0.1f), 0.6f);
    EXPECT_FLOAT_EQ(overall_cull_score(50, false, 0.185f), 0.66f);
    EXPECT_FLOAT_EQ(overall_cull_score(1, true, 0.1f), 0.09f);
    EXPECT_EQ(overall_cull_score(0, false, 0), 0.0f);
    EXPECT_EQ(overall_cull_score(-5, false, 0), 0.0f);
    EXPECT_EQ(overall_cull_score(std::numeric_limits<float>::quiet_NaN(), false, 0), 0.0f);
}

TEST(RelativePhotoId, BelowTheFolderElseTheFileName) {
    EXPECT_EQ(relative_photo_id("/shoot/day1/IMG_1.CR3", "/shoot"), "day1/IMG_1.CR3");
    EXPECT_EQ(relative_photo_id("/shoot/day1/IMG_1.CR3", "/shoot/"), "day1/IMG_1.CR3");
    EXPECT_EQ(relative_photo_id("/shoot/./day1/../IMG_1.CR3", "/shoot/x/.."), "IMG_1.CR3");
    EXPECT_EQ(relative_photo_id("/elsewhere/IMG_2.JPG", "/shoot"), "IMG_2.JPG");
    EXPECT_EQ(relative_photo_id("/shootings/IMG_3.JPG", "/shoot"), "IMG_3.JPG");
}

struct PhotoAnalysisTest : ::testing::Test {
    TempDir dir;
    FakeDetector detector;
    CaptureIo io;

    PhotoMetaOut analyse(const std::filesystem::path& photo,
                         const std::optional<PhotoMetaOut>& earlier = std::nullopt) {
        PhotoAnalysisContext context{detector, io};
        return analyze_photo(photo, dir.path().string(), earlier, context);
    }
};

TEST_F(PhotoAnalysisTest, PhotoWithoutFacesIsSearchedAgainOnItsCentre) {
    std::filesystem::create_directories(dir / "day1");
    const auto photo = dir / "day1" / "IMG_0001.jpg";
    testing::write_jpeg(photo, testing::checkerboard_rgb(640, 480, 4));
    testing::set_exif(photo, {{"Exif.Image.Make", "Canon "},
                              {"Exif.Image.Orientation", "6"},
                              {"Exif.Photo.DateTimeOriginal", "2024:06:01 14:30:05"},
                              {"Exif.Photo.SubSecTimeOriginal", "12"},
                              {"Exif.Photo.FocalLength", "169/2"},
                              {"Exif.Photo.ExposureTime", "1/250"}});
    const PhotoMetaOut r = analyse(photo);
    EXPECT_EQ(io.err, "");
    // The whole upright frame (480 x 640), then its centre (240 x 320).
    EXPECT_EQ(detector.searched_sizes(),
              (std::vector<std::pair<int, int>>{{480, 640}, {240, 320}}));
    EXPECT_EQ(r.id, "day1/IMG_0001.jpg");
    EXPECT_EQ(r.file_name, "IMG_0001.jpg");
    EXPECT_EQ(r.stem, "IMG_0001");
    EXPECT_EQ(r.ext, "JPG");
    EXPECT_FALSE(r.is_raw);
    EXPECT_EQ(r.file_size_bytes, std::filesystem::file_size(photo));
    EXPECT_EQ(r.width, 480u);
    EXPECT_EQ(r.height, 640u);
    EXPECT_EQ(r.rotation, 6);
    EXPECT_EQ(r.camera_make, "Canon");
    EXPECT_EQ(r.shutter_speed, "1/250s");
    EXPECT_FLOAT_EQ(r.focal_length_mm, 85.0f);
    EXPECT_EQ(r.capture_timestamp_ms, 1717252205120);
    EXPECT_TRUE(r.faces.empty());
    EXPECT_FLOAT_EQ(r.af_point_x, 0.5f);
    EXPECT_FLOAT_EQ(r.af_point_y, 0.4f);
    EXPECT_EQ(r.focus_sharpness, 100.0f);  // the crisp centre
    EXPECT_EQ(r.green_sharpness, 100.0f);
    EXPECT_EQ(r.focus_score, 10.0f);
    EXPECT_EQ(r.focus_issue, "");
    EXPECT_FLOAT_EQ(r.overall_cull_score, 0.99f);
    EXPECT_EQ(r.color_label, "None");
    EXPECT_EQ(r.quick_bin, 1);
    EXPECT_EQ(r.burst_group_id, 1);
}

TEST_F(PhotoAnalysisTest, FaceFoundOnlyOnTheCentreIsPlacedInTheFrame) {
    const auto photo = dir / "centre.jpg";
    testing::write_jpeg(photo, testing::checkerboard_rgb(800, 600, 4));
    FaceObservation o;
    o.x = 0.4;
    o.y = 0.4;
    o.w = 0.2;
    o.h = 0.2;
    detector.rectangle_answers = {{}, {o}};
    const PhotoMetaOut r = analyse(photo);
    ASSERT_EQ(r.faces.size(), 1u);
    const FaceBoxOut& f = r.faces[0];
    EXPECT_FLOAT_EQ(f.x_norm, 0.45f);                                 // 0.25 + 0.5 * 0.4
    EXPECT_FLOAT_EQ(f.y_norm, static_cast<float>(0.22 + 0.5 * 0.4));  // 1 - 0.4 - 0.2
    EXPECT_FLOAT_EQ(f.w_norm, 0.1f);
    EXPECT_TRUE(f.is_main_bride);
    // The AF point lies between the main face's eyes, in frame fractions.
    EXPECT_FLOAT_EQ(r.af_point_x, (f.left_eye_x + f.right_eye_x) / 2.0f);
    EXPECT_FLOAT_EQ(r.af_point_y, (f.left_eye_y + f.right_eye_y) / 2.0f);
    EXPECT_NEAR(r.af_point_x, 0.5, 1e-6);
    // The main face's sharpness is the photo's.
    EXPECT_EQ(r.focus_sharpness, f.focus_sharpness);
    EXPECT_EQ(r.focus_sharpness, 100.0f);
}

TEST_F(PhotoAnalysisTest, UndecodablePhotoStillGetsARecord) {
    const auto photo = dir / "broken.CR3";
    testing::write_bytes(photo, "not a raw file");
    const auto before = std::filesystem::last_write_time(photo);
    const PhotoMetaOut r = analyse(photo);
    EXPECT_EQ(io.err, "cannot decode " + photo.string() + "\n");
    EXPECT_TRUE(r.is_raw);
    EXPECT_EQ(r.ext, "CR3");
    EXPECT_EQ(r.file_size_bytes, 14u);
    EXPECT_EQ(r.width, 0u);
    EXPECT_TRUE(r.faces.empty());
    EXPECT_EQ(r.overall_cull_score, 0.0f);
    EXPECT_EQ(r.focus_sharpness, 0.0f);
    EXPECT_FALSE(r.focus_score);
    EXPECT_EQ(r.focus_issue, "");
    EXPECT_FLOAT_EQ(r.af_point_x, 0.5f);
    EXPECT_FLOAT_EQ(r.af_point_y, 0.4f);
    // Without a capture date the file's modification time stands in.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::file_clock::to_sys(before).time_since_epoch())
                        .count();
    EXPECT_EQ(r.capture_timestamp_ms, ms);
    EXPECT_EQ(detector.rectangle_calls(), 0);
}

TEST_F(PhotoAnalysisTest, EarlierRecordIsReusedWithoutDecoding) {
    const auto photo = dir / "seeded.jpg";
    testing::write_jpeg(photo, testing::gradient_rgb(300, 200));
    testing::set_exif(photo, {{"Exif.Photo.DateTimeOriginal", "2024:06:01 14:30:05"}});
    PhotoMetaOut earlier;
    earlier.id = "old-id";
    earlier.file_path = "/old/path.jpg";
    earlier.width = 1;
    earlier.height = 1;
    earlier.green_sharpness = 55.5f;
    earlier.focus_sharpness = 55.5f;
    earlier.overall_cull_score = 0.42f;
    earlier.stars = 4;
    earlier.faces.push_back(FaceBoxOut{});
    const PhotoMetaOut r = analyse(photo, earlier);
    EXPECT_EQ(detector.rectangle_calls(), 0);
    EXPECT_EQ(r.id, "seeded.jpg");
    EXPECT_EQ(r.file_path, photo.string());
    EXPECT_EQ(r.width, 300u);  // both new sizes known: replaced
    EXPECT_EQ(r.capture_timestamp_ms, 1717252205000);
    EXPECT_EQ(r.focus_score, 5.6f);
    EXPECT_FLOAT_EQ(r.overall_cull_score, 0.42f);
    EXPECT_EQ(r.stars, 4);
    EXPECT_EQ(r.faces.size(), 1u);

    earlier.green_sharpness = 0;
    testing::write_bytes(photo, "now unreadable");
    const PhotoMetaOut kept = analyse(photo, earlier);
    EXPECT_EQ(io.err, "");      // nothing was decoded
    EXPECT_EQ(kept.width, 1u);  // no new size: the earlier one stays
    EXPECT_FALSE(kept.focus_score);
}

}  // namespace
}  // namespace tavo::vision_cull
