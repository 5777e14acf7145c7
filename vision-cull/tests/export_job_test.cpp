// Decoding of the export job file: defaults, clamps, checks and ignored keys.
#include <variant>

#include <gtest/gtest.h>

#include "vision-cull/export/job.hpp"

namespace tavo::vision_cull {
namespace {

// Unwraps the decoder's variant so that tests can read fields directly. A decode error is recorded
// with its message and the offending text, and a default job is returned. The caller's checks then
// still run, but the test has already failed. ASSERT macros cannot be used here because the
// function returns a value.
ExportJob decoded(const std::string& text) {
    auto r = decode_export_job(text);
    if (auto* e = std::get_if<JobDecodeError>(&r)) {
        ADD_FAILURE() << "did not decode: " << e->message << " in " << text;
        return {};
    }
    return std::get<ExportJob>(r);
}

// An explicit null must mean the same as a missing key, for plain values and for whole nested
// objects, so both texts run through one list of defaults.
TEST(ExportJobFile, EmptyObjectAndNullsTakeEveryDefault) {
    for (const char* text :
         {"{}", R"({"ppi":null,"metadata_edits":null,"watermark":null,"resize":null,
                    "sharpen":null,"metadata":null,"bit_depth":null,"source_exif":null})"}) {
        const ExportJob job = decoded(text);
        EXPECT_EQ(job.bit_depth, 8);
        EXPECT_EQ(job.color_space, "sRGB");
        EXPECT_FALSE(job.watermark.enabled);
        EXPECT_EQ(job.watermark.text, "");
        EXPECT_EQ(job.watermark.position, "bottom_right");
        EXPECT_DOUBLE_EQ(job.watermark.opacity, 0.75);
        EXPECT_DOUBLE_EQ(job.watermark.scale, 1.0);
        EXPECT_EQ(job.resize.mode, "long_edge");
        EXPECT_DOUBLE_EQ(job.resize.value, 0.0);
        EXPECT_TRUE(job.resize.dont_enlarge);
        EXPECT_EQ(job.ppi, 300);
        EXPECT_EQ(job.sharpen.for_medium, "none");
        EXPECT_EQ(job.sharpen.amount, "standard");
        EXPECT_EQ(job.metadata.mode, "all");
        EXPECT_FALSE(job.metadata.remove_location);
        EXPECT_EQ(job.tiff_compression, "none");
        EXPECT_EQ(job.limit_file_size_kb, 0);
        // These four stay empty rather than taking a default, so later steps can tell "not given"
        // from a given value.
        EXPECT_FALSE(job.metadata_edits.has_value());
        EXPECT_FALSE(job.source_orientation.has_value());
        EXPECT_FALSE(job.source_path.has_value());
        EXPECT_FALSE(job.source_exif.has_value());
    }
}

// Opacity is limited to 0 through 1 and scale to 0.1 through 5. Finite values outside these ranges
// are pulled to the nearest end instead of being refused: scale 0.01 becomes 0.1 and scale 9
// becomes 5.
TEST(ExportJobFile, WatermarkValuesAreClamped) {
    struct Case {
        const char* json;
        double opacity;
        double scale;
    };
    const Case cases[] = {
        {R"({"watermark":{"opacity":1.7,"scale":0.01}})", 1.0, 0.1},
        {R"({"watermark":{"opacity":-0.2,"scale":9}})", 0.0, 5.0},
        {R"({"watermark":{"opacity":0.4,"scale":2}})", 0.4, 2.0},
        {R"({"watermark":{"enabled":true}})", 0.75, 1.0},
    };
    for (const auto& c : cases) {
        const ExportJob job = decoded(c.json);
        EXPECT_DOUBLE_EQ(job.watermark.opacity, c.opacity) << c.json;
        EXPECT_DOUBLE_EQ(job.watermark.scale, c.scale) << c.json;
    }
}

// Unknown keys are mixed in at the top level and inside the watermark object, some deeply nested.
// They must be skipped without disturbing the known keys after them.
TEST(ExportJobFile, FullJobKeepsEveryValue) {
    const ExportJob job = decoded(R"({
        "recipe": {"deep": [[[{"a": [1, 2, {"b": null}]}]]], "x": "y"},
        "luts": [1, "two", {"three": 3}],
        "bit_depth": 16, "color_space": "Display P3",
        "watermark": {"enabled": true, "text": " Studio ", "position": "center",
                      "opacity": 0.5, "scale": 2, "unknown": 1},
        "resize": {"mode": "percent", "value": 50, "dont_enlarge": false},
        "ppi": 240, "sharpen": {"for": "glossy", "amount": "high"},
        "metadata": {"mode": "copyright", "remove_location": true},
        "tiff_compression": "lzw", "limit_file_size_kb": 500,
        "metadata_edits": {"comment": "Ảnh cưới", "keywords": ["a", " "], "iso": 400,
                           "gps_lat": 10.5, "aperture": 2},
        "source_orientation": 6, "source_path": "/x/y.CR3",
        "source_exif": {"sensor_width": 6000, "sensor_height": 4000, "make": "Cam"},
        "something_else": [1, 2, 3]})");
    EXPECT_EQ(job.bit_depth, 16);
    EXPECT_EQ(job.color_space, "Display P3");
    EXPECT_TRUE(job.watermark.enabled);
    // Decoding does not trim. The spaces around this text and the blank keyword below both
    // survive.
    EXPECT_EQ(job.watermark.text, " Studio ");
    EXPECT_EQ(job.watermark.position, "center");
    EXPECT_EQ(job.resize.mode, "percent");
    EXPECT_DOUBLE_EQ(job.resize.value, 50);
    EXPECT_FALSE(job.resize.dont_enlarge);
    EXPECT_EQ(job.ppi, 240);
    EXPECT_EQ(job.sharpen.for_medium, "glossy");
    EXPECT_EQ(job.sharpen.amount, "high");
    EXPECT_EQ(job.metadata.mode, "copyright");
    EXPECT_TRUE(job.metadata.remove_location);
    EXPECT_EQ(job.tiff_compression, "lzw");
    EXPECT_EQ(job.limit_file_size_kb, 500);
    ASSERT_TRUE(job.metadata_edits.has_value());
    EXPECT_EQ(job.metadata_edits->comment, "Ảnh cưới");
    EXPECT_EQ(job.metadata_edits->keywords, (std::vector<std::string>{"a", " "}));
    // An empty optional compares unequal to a plain value, so this line also checks that the value
    // is present.
    EXPECT_EQ(job.metadata_edits->iso, 400);
    EXPECT_EQ(job.metadata_edits->gps_lat, 10.5);
    // The job gives the aperture as the JSON integer 2, which must be accepted for a
    // floating-point field.
    EXPECT_EQ(job.metadata_edits->aperture, 2.0);
    EXPECT_FALSE(job.metadata_edits->creator.has_value());
    EXPECT_EQ(job.source_orientation, 6);
    EXPECT_EQ(job.source_path, "/x/y.CR3");
    ASSERT_TRUE(job.source_exif.has_value());
    EXPECT_EQ(job.source_exif->sensor_width, 6000);
    EXPECT_EQ(job.source_exif->make, "Cam");
}

// Refusals come in two kinds. Job checks have a fixed message that is compared whole, while syntax
// and type errors share a prefix followed by details that the test leaves open.
TEST(ExportJobFile, BadJobsAreRefusedWithTheirMessage) {
    struct Case {
        const char* json;
        const char* failure;  // exact for job checks, a prefix otherwise
        bool exact;
    };
    // The same overflowing 1e999 gets the watermark message under opacity but the JSON message
    // under ppi. Resize, sharpen and metadata objects are refused when a member is left out,
    // whereas a watermark with some members missing takes defaults for the rest. The large ppi is
    // 2^64 - 1, beyond a signed 64-bit integer.
    const Case cases[] = {
        {R"({"watermark":{"opacity":1e999}})", "watermark opacity/scale is not a finite number",
         true},
        {R"({"watermark":{"scale":-1e400}})", "watermark opacity/scale is not a finite number",
         true},
        {R"({"resize":{"mode":"long_edge","value":10}})", "invalid job JSON: ", false},
        {R"({"sharpen":{"for":"screen"}})", "invalid job JSON: ", false},
        {R"({"metadata":{"mode":"all"}})", "invalid job JSON: ", false},
        {R"({"bit_depth":8.5})", "invalid job JSON: ", false},
        {R"({"bit_depth":"8"})", "invalid job JSON: ", false},
        {R"({"ppi":1e999})", "invalid job JSON: ", false},
        {R"({"ppi":18446744073709551615})", "invalid job JSON: ", false},
        {R"({"color_space":3})", "invalid job JSON: ", false},
        {R"({"watermark":{"enabled":"yes"}})", "invalid job JSON: ", false},
        {R"({"watermark":[]})", "invalid job JSON: ", false},
        {R"({"metadata_edits":{"keywords":"a"}})", "invalid job JSON: ", false},
        {R"({"bit_depth":8)", "invalid job JSON: ", false},
        {R"([])", "invalid job JSON: ", false},
        {"", "invalid job JSON: ", false},
    };
    for (const auto& c : cases) {
        // The decoder is called directly because decoded() would report the expected error as a
        // test failure.
        auto r = decode_export_job(c.json);
        ASSERT_TRUE(std::holds_alternative<JobDecodeError>(r)) << c.json;
        const std::string message = job_failure(std::get<JobDecodeError>(r)).message;
        if (c.exact) {
            EXPECT_EQ(message, c.failure) << c.json;
        } else {
            // Searching backwards from position 0 can match only at the start, so this is a
            // "starts with" test. The size check after it demands some detail beyond the bare
            // prefix.
            EXPECT_EQ(message.rfind(c.failure, 0), 0u) << c.json << " -> " << message;
            EXPECT_GT(message.size(), std::string(c.failure).size()) << c.json;
        }
    }
}

// 1e999 overflows a double, but here it stands in an ignored key and inside strings, where it must
// do no harm. The colour space text also holds an escaped quote and ends in an escaped backslash,
// so misjudging where the string ends would break the result.
TEST(ExportJobFile, HugeNumbersInsideTextsOrIgnoredKeysDoNotBreakDecoding) {
    const ExportJob job = decoded(
        R"({"recipe":{"v":1e999},"color_space":"sRGB 1e999 \"q\" \\","watermark":{"text":"-1e999"}})");
    EXPECT_EQ(job.color_space, "sRGB 1e999 \"q\" \\");
    EXPECT_EQ(job.watermark.text, "-1e999");
}

}  // namespace
}  // namespace tavo::vision_cull
