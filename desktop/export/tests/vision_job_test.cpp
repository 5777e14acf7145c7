/*
 * Checks the JSON text that carries an export's settings to the vision tool, from single values up
 * to a real run of the tool. The value writers and the cleaning of metadata edits come first, then
 * the complete export and retag texts, whose exact bytes are compared. Raw capture times are read
 * back from files the tests write themselves. The final test is built only when TAVO_VISION_TOOL
 * is defined; it hands a written job to the tool and inspects the picture that comes out.
 */
#include "desktop/export/vision_job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/core/helper_process.hpp"
#include "desktop/export/vision_job_values.hpp"
#include "desktop/photos/photo_probe.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// JSON has no form for NaN or infinity, so the writers have to replace them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Returns the value as JSON text, so the cleared form "" and null stay distinguishable. A key that
// was not written makes at() throw.
std::string entry(const json& object, std::string_view key) {
    return object.at(std::string(key)).dump();
}

// A missing value is written as null and a cleared one as an empty string. An ISO of 0 counts as
// cleared, while 1 is an ordinary number.
TEST(JobValueWriters, AbsentClearedAndNonFiniteValuesEachHaveTheirForm) {
    json o = json::object();
    const std::pair<std::optional<std::uint32_t>, std::string> isos[] = {
        {0u, "\"\""}, {1u, "1"}, {std::nullopt, "null"}};
    for (const auto& [iso, written] : isos) {
        write_job_iso(o, iso);
        EXPECT_EQ(entry(o, "iso"), written);
    }
    // Anything at or below zero is cleared, and that takes in negative infinity. NaN and positive
    // infinity are not below zero and become null, like an absent value.
    const std::pair<std::optional<float>, std::string> apertures[] = {
        {-1.0f, "\"\""},
        {0.0f, "\"\""},
        {-kInf, "\"\""},
        {kNaN, "null"},
        {kInf, "null"},
        {std::nullopt, "null"},
        {2.8f, "2.799999952316284"},  // the 32-bit value, widened
    };
    for (const auto& [value, written] : apertures) {
        write_job_aperture(o, value);
        EXPECT_EQ(entry(o, "aperture"), written);
        write_job_focal_mm(o, value);
        EXPECT_EQ(entry(o, "focal_mm"), written);
    }
    // Widening adds digits but loses nothing: 2.799999952316284 narrows back to exactly 2.8f.
    EXPECT_EQ(json::parse(entry(o, "focal_mm")).get<float>(), 2.8f);

    // A single blank keyword is the cleared form, whereas an empty list stays a list. Words are
    // otherwise written as given, blanks and outer spaces included; trimming belongs to
    // export_metadata_json.
    const std::pair<std::vector<std::string>, std::string> keywords[] = {
        {{"   "}, "\"\""},
        {{"", "b"}, R"(["","b"])"},
        {{}, "[]"},
        {{" a "}, R"([" a "])"},
    };
    for (const auto& [words, written] : keywords) {
        write_job_keywords(o, words);
        EXPECT_EQ(entry(o, "keywords"), written);
    }

    // A bad band becomes null in its own place, so the bands after it keep their positions.
    write_job_band_array(o, "hsl_hue", {1, kNaN, 0, 0, 0, 0, 0, 0.5f});
    EXPECT_EQ(entry(o, "hsl_hue"), "[1.0,null,0.0,0.0,0.0,0.0,0.0,0.5]");
    write_job_point_list(o, "rgb", {{0, 0}, {kInf, 255}});
    EXPECT_EQ(entry(o, "rgb"), "[[0.0,0.0],[null,255.0]]");
    write_job_file_reference(o, "film", std::nullopt);
    EXPECT_EQ(entry(o, "film"), "null");
    // The byte 0xFF is not valid UTF-8, and JSON text must be. It is written as the replacement
    // character U+FFFD, the three bytes EF BF BD.
    write_job_file_reference(o, "film", fs::path("/luts/a\xff.cube"));
    EXPECT_EQ(entry(o, "film"), "{\"path\":\"/luts/a\xef\xbf\xbd.cube\",\"size\":32}");

    write_job_optional_text(o, "t", std::nullopt);
    EXPECT_EQ(entry(o, "t"), "null");
    write_job_text(o, "t", "x");  // a second write keeps the later value
    EXPECT_EQ(entry(o, "t"), "\"x\"");
    write_job_float(o, "f", 0.8123f);
    EXPECT_EQ(entry(o, "f"), "0.8123000264167786");
    write_job_i64(o, "n", -5);
    EXPECT_EQ(entry(o, "n"), "-5");
}

// A text that cannot be parsed is reported and yields empty edits, so the calling test carries on.
PhotoMetadataEdits job_edits_of(std::string_view text) {
    auto read = parse_photo_metadata_edits(text);
    EXPECT_TRUE(read.ok()) << text;
    return read.ok() ? *read : PhotoMetadataEdits{};
}

TEST(VisionJob, MetadataEditsAreCleanedBeforeTheyAreWritten) {
    EXPECT_FALSE(export_metadata_json(std::nullopt).has_value());
    PhotoMetadataEdits blanks;
    blanks.title = "  ";
    blanks.make = "";
    // Outside the range of -90 to 90, so it is dropped like the blank texts and the numbers that
    // are not positive. With nothing left there is no record at all, rather than an empty object.
    blanks.gps_lat = 123;
    blanks.iso = 0;
    blanks.aperture = -2;
    blanks.keywords = {" ", ""};
    EXPECT_FALSE(export_metadata_json(blanks).has_value());

    PhotoMetadataEdits e;
    // Only the latitude is out of range. Coordinates are judged one by one, so the longitude is
    // still written.
    e.gps_lat = -91;
    e.gps_lon = 179.5;
    e.keywords = {" a ", "", "b"};
    e.title = " Lễ cưới ";
    e.iso = 400;
    // The float literal is widened when it is stored, which is why the text shows
    // 2.799999952316284 and not 2.8.
    e.aperture = 2.8f;
    // One day forward and two hours back. The parts are written under their names, zeros included,
    // and the keys come out in alphabetical order.
    e.date_offset = DateOffset{0, 0, 1, -2, 0, 0};
    EXPECT_EQ(export_metadata_json(e)->dump(),
              R"({"aperture":2.799999952316284,"date_offset":{"days":1,"hours":-2,"minutes":0,)"
              R"("months":0,"seconds":0,"years":0},"gps_lon":179.5,"iso":400,"keywords":["a","b"],)"
              R"("title":"Lễ cưới"})");

    PhotoMetadataEdits clear;
    // Clearing the date is a request of its own and must survive the cleaning, so it is written as
    // an empty string instead of an object of parts.
    clear.date_offset = kClearDateOffset;
    EXPECT_EQ(export_metadata_json(clear)->dump(), R"({"date_offset":""})");
    // The edits' own JSON form reaches the same record.
    EXPECT_EQ(
        export_metadata_json(job_edits_of(R"({"gps_lat": 10, "gps_lon": 200, "make": " C "})"))
            ->dump(),
        R"({"gps_lat":10.0,"make":"C"})");
}

// Only the name parts come from the path; the camera facts are fixed and the file is never opened.
// The NaN focal length must end up as null in the job. is_raw is not set here, so a test that
// wants a raw photo sets it afterwards.
PhotoItemMetadata jpeg_photo(const fs::path& path) {
    PhotoItemMetadata p;
    p.file_path = path.string();
    p.file_name = path.filename().string();
    p.stem = path.stem().string();
    p.ext = "JPG";
    p.camera_make = "Canon";
    p.iso = 800;
    p.aperture = 2.8f;
    p.focal_length_mm = kNaN;
    p.width = 500;
    p.height = 375;
    p.rotation = 6;
    return p;
}

TEST(VisionJob, TheJobFileIsCompactSortedAndTheSameBytesEachTime) {
    NormalizedExportSettings s;
    // Shows up below as a null opacity inside the watermark entry.
    s.watermark_opacity = kNaN;
    BlendFilmRecipe recipe;
    recipe.exposure = 0.8123f;
    PhotoMetadataEdits edits;
    edits.caption = "x";
    const PhotoItemMetadata photo = jpeg_photo("/Shoots/a.jpg");

    const std::string text = export_job_text(photo, recipe, s, edits, "2024:06:10 14:30:05");
    EXPECT_EQ(text, export_job_text(photo, recipe, s, edits, "2024:06:10 14:30:05"));
    const json job = json::parse(text);
    // Parsing sorts the keys and dump() adds no spacing, so equality proves that the text was both
    // sorted and compact.
    EXPECT_EQ(text, job.dump());  // compact: no space or line break outside the texts
    std::vector<std::string> keys;
    for (const auto& [key, value] : job.items()) keys.push_back(key);
    // The full list of top-level keys, so one added to or removed from the job has to be changed
    // here too.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "bit_depth", "color_space", "limit_file_size_kb", "luts", "metadata",
                        "metadata_edits", "ppi", "recipe", "resize", "sharpen", "source_exif",
                        "source_orientation", "source_path", "tiff_compression", "watermark"}));
    EXPECT_THAT(text, ::testing::HasSubstr(R"("luts":{"camera":null,"film":null,"lr":null})"));
    EXPECT_THAT(text,
                ::testing::HasSubstr(
                    R"("watermark":{"enabled":false,"opacity":null,"position":"bottom_right",)"
                    R"("scale":1.0,"text":""})"));
    EXPECT_THAT(text, ::testing::HasSubstr(R"("exposure":0.8123000264167786)"));
    EXPECT_THAT(text, ::testing::HasSubstr(
                          R"("resize":{"dont_enlarge":true,"mode":"long_edge","value":0.0})"));
    EXPECT_THAT(text, ::testing::HasSubstr(R"("sharpen":{"amount":"standard","for":"none"})"));
    // Ties the written recipe to the declared field count, so the two have to change together.
    EXPECT_EQ(job["recipe"].size(), kRecipeFieldCount);
    EXPECT_EQ(job["recipe"]["curves"]["luma"].dump(), "[[0.0,0.0],[255.0,255.0]]");
    EXPECT_EQ(job["metadata_edits"].dump(), R"({"caption":"x"})");
    // The photo's rotation travels as source_orientation.
    EXPECT_EQ(job["source_orientation"], 6);
    EXPECT_EQ(job["source_path"], "/Shoots/a.jpg");
    // A JPEG source never passes a capture time, whatever it was handed.
    EXPECT_EQ(job["source_exif"].dump(),
              R"({"aperture":2.799999952316284,"date_time_original":null,"focal_mm":null,)"
              R"("iso":800,"lens_model":"","make":"Canon","model":"","sensor_height":375,)"
              R"("sensor_width":500,"shutter":""})");

    // Differs from the JPEG above only in is_raw, which is enough for the capture time to be
    // passed on.
    PhotoItemMetadata raw = photo;
    raw.is_raw = true;
    EXPECT_EQ(
        json::parse(export_job_text(raw, recipe, s, std::nullopt,
                                    "2024:06:10 14:30:05"))["source_exif"]["date_time_original"],
        "2024:06:10 14:30:05");
    EXPECT_TRUE(
        json::parse(export_job_text(raw, recipe, s, std::nullopt, std::nullopt))["metadata_edits"]
            .is_null());

    s.metadata_mode = "copyright";
    s.remove_location = true;
    // A retag text holds just the metadata settings and the edits, with no recipe, size or source.
    // The whole string is compared, so an extra entry would fail.
    EXPECT_EQ(retag_job_text(s, edits),
              R"({"metadata":{"mode":"copyright","remove_location":true},)"
              R"("metadata_edits":{"caption":"x"}})");
    EXPECT_EQ(retag_job_text(s, std::nullopt),
              R"({"metadata":{"mode":"copyright","remove_location":true},"metadata_edits":null})");
}

TEST(VisionJob, ARawCaptureTimeComesFromTheFileWhenItCanBeRead) {
    testing::TempDir dir;
    testing::ExifFacts facts;
    const fs::path raw_path = dir.path() / "IMG_1.DNG";
    testing::write_file(raw_path, testing::tiff_raw_file(facts, 4096));
    PhotoItemMetadata raw = jpeg_photo(raw_path);
    raw.is_raw = true;
    // Here the time is read from the file's own EXIF data, as nothing in the photo record holds
    // it.
    EXPECT_EQ(raw_capture_time_text(raw), "2024:06:10 14:30:05");
    // A file that cannot be opened gives no time.
    raw.file_path = (dir.path() / "missing.DNG").string();
    EXPECT_FALSE(raw_capture_time_text(raw).has_value());

    // This JPEG is readable and is written from the same facts, so it is the kind of photo, not a
    // lack of data, that leaves the time out.
    const fs::path jpeg_path = dir.path() / "IMG_1.JPG";
    testing::write_file(jpeg_path, testing::jpeg_file(facts));
    EXPECT_FALSE(raw_capture_time_text(jpeg_photo(jpeg_path)).has_value());
}

#ifdef TAVO_VISION_TOOL
// The vision tool reads the job as it is written: a percent resize and an orientation
// that only the job carries shape the output, and the title edit lands in it.
TEST(VisionJob, TheVisionToolRendersWithTheJobFile) {
    const fs::path source = "/usr/share/doc/libdlib19.1/examples/faces/2007_007763.jpg";
    // A missing example picture fails the test instead of skipping it.
    ASSERT_TRUE(fs::is_regular_file(source)) << "libdlib19.1's examples are needed";
    testing::TempDir dir;
    // The settings go through the same decoding and normalizing functions as a stored
    // configuration, so the job holds normalized values.
    auto config = decode_workflow_config(
        json{{"resize_mode", "percent"}, {"resize_value", 50}, {"quality", 80}});
    ASSERT_TRUE(config.ok());
    auto settings = normalize_export_settings(config->export_settings);
    ASSERT_TRUE(settings.ok());
    PhotoMetadataEdits edits;
    edits.title = "Cổng hoa";
    const fs::path job = dir.path() / "job-1.json";
    // The job must be on disk before the tool starts, because the tool is given only its path.
    // Format, longest edge and quality go on the command line; the percent resize, the orientation
    // and the title are in the job.
    testing::write_file(
        job, export_job_text(jpeg_photo(source), default_recipe(), *settings, edits, std::nullopt));
    const fs::path out = dir.path() / "out.jpg";
    const auto outcome =
        run_vision_helper(TAVO_VISION_TOOL,
                          {"export", source.string(), out.string(), settings->format,
                           std::to_string(settings->max_long_edge_px),
                           std::to_string(settings->quality), job.string()},
                          120);
    ASSERT_TRUE(outcome.succeeded()) << outcome.message << " status " << outcome.status;
    auto probed = probe_photo_file(out);
    ASSERT_TRUE(probed.ok()) << probed.error().message();
    // 500 × 375 at 50 %, turned upright by the orientation the job names (6: a quarter
    // turn), which the file itself does not hold.
    EXPECT_EQ(probed->width, 188u);
    // The 500-pixel width halves to 250 and becomes the height after the quarter turn. The
    // 375-pixel height halves to 187.5, which rounds up to the 188 of the width.
    EXPECT_EQ(probed->height, 250u);
    // Searches the raw bytes of the output, so the title must be stored there as plain UTF-8.
    EXPECT_NE(testing::read_file(out).find("Cổng hoa"), std::string::npos);
}
#endif

}  // namespace
}  // namespace tavo::desktop
