/*
 * Checks how a workflow config travels from JSON to export settings in two stages: decoding into a
 * record, then normalizing that record's export settings. Decoding is strict, and one value of the
 * wrong type refuses the whole record. Normalizing is mostly lenient: it trims, clamps or falls
 * back, and refuses just an unsupported format or a missing size. The normalizing helpers call the
 * decoding one first, so a JSON config used with them has to decode before its normalized form can
 * be judged.
 */
#include "desktop/export/workflow_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/export/export_settings.hpp"

namespace tavo::desktop {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// A failed decode is recorded as a test failure and the default-constructed record is returned, so
// the calling test runs on without reading a value that isn't there. The streamed error text is
// evaluated only when the expectation fails.
WorkflowPipelineConfig decoded(const json& value) {
    auto config = decode_workflow_config(value);
    EXPECT_TRUE(config.ok()) << value.dump() << ": " << config.error().message();
    return config.ok() ? *config : WorkflowPipelineConfig{};
}

// Returns an empty string when the config was wrongly accepted, so a caller looking for a reason
// fails as well.
std::string refusal(const json& value) {
    auto config = decode_workflow_config(value);
    EXPECT_FALSE(config.ok()) << value.dump();
    return config.ok() ? std::string() : config.error().message();
}

TEST(WorkflowConfig, EmptyObjectIsTheDefaultRecord) {
    const WorkflowPipelineConfig c = decoded(json::object());
    // Equality alone would still hold if the decoder and the default record changed together, so
    // the literal values below pin the defaults themselves.
    EXPECT_EQ(c, default_workflow_config());
    EXPECT_EQ(c.workflow_name, "Xuất ảnh thành phẩm");
    EXPECT_EQ(c.copy_to_subfolder, "01_Anh_Xuat");
    EXPECT_EQ(c.target_app, "export_folder");
    EXPECT_EQ(c.rename_seq_start, 1u);
    EXPECT_EQ(c.rename_seq_digits, 4);
    EXPECT_TRUE(c.write_xmp_ratings);
    EXPECT_TRUE(c.write_xmp_color);
    EXPECT_FALSE(c.write_xmp_sidecar);
    EXPECT_FALSE(c.move_rejected_to_trash_folder);
    EXPECT_FALSE(c.move_sources_to_trash_folder);
    EXPECT_FALSE(c.extract_embedded_jpeg);
    // This option has three states: unset, true and false. Unset has to stay distinct from false.
    EXPECT_FALSE(c.render_for_handoff.has_value());
    EXPECT_EQ(c.filter.color_filter, "all");
    const WorkflowExportSettings& e = c.export_settings;
    EXPECT_EQ(e.format, "JPEG");
    EXPECT_EQ(e.quality, 95);
    EXPECT_EQ(e.max_long_edge_px, 4096u);
    EXPECT_EQ(e.bit_depth, 8);
    EXPECT_EQ(e.color_space, "sRGB");
    EXPECT_EQ(e.ppi, 300u);
    EXPECT_EQ(e.resize_mode, "long_edge");
    EXPECT_TRUE(e.dont_enlarge);
    EXPECT_EQ(e.sharpen_for, "none");
    EXPECT_EQ(e.sharpen_amount, "standard");
    EXPECT_EQ(e.metadata_mode, "all");
    EXPECT_EQ(e.tiff_compression, "none");
    EXPECT_EQ(e.watermark_position, "bottom_right");
    EXPECT_FLOAT_EQ(e.watermark_opacity, 0.75f);
    EXPECT_FLOAT_EQ(e.watermark_scale, 1.0f);
    EXPECT_FALSE(e.watermark_enabled);
}

TEST(WorkflowConfig, ValuesOfTheWrongTypeRefuseTheWholeRecord) {
    struct Case {
        json config;
        std::string reason;
    };
    // "invalid type" means the wrong kind of value, "invalid value" an integer outside the field's
    // range. Quality 300 is out of range while 255 decodes further down, and 95.0 is refused
    // although it is a whole number. 4294967296 is 2^32, one more than an unsigned 32-bit field
    // can hold.
    const Case cases[] = {
        {{{"quality", 300}}, "invalid value: integer `300`"},
        {{{"quality", 95.0}}, "invalid type: floating point"},
        {{{"min_stars", -1}}, "invalid value: integer `-1`"},
        {{{"copy_to_subfolder", nullptr}}, "invalid type: null"},
        {{{"write_xmp_sidecar", 1}}, "expected a boolean"},
        {{{"render_for_handoff", "yes"}}, "expected a boolean or null"},
        {{{"photo_order", json::array({"/a.jpg", 3})}}, "a sequence of strings"},
        {{{"photo_paths", nullptr}}, "invalid type: null"},
        {{{"watermark_opacity", "0.5"}}, "expected f32"},
        {{{"rename_seq_start", 4294967296LL}}, "invalid value: integer `4294967296`"},
        {{{"metadata_edits", json::array()}}, "expected a map"},
        {{{"metadata_edits", {{"/a.jpg", {{"iso", true}}}}}}, "/a.jpg"},
    };
    for (const Case& c : cases) EXPECT_THAT(refusal(c.config), HasSubstr(c.reason)) << c.config;
    EXPECT_EQ(refusal(json::array()),
              "invalid type: sequence, expected struct WorkflowPipelineConfig");
}

// The JSON is flat, but its keys land in different parts of the record: format in export_settings,
// picks_only in filter, workflow_name at the top.
TEST(WorkflowConfig, GroupKeysAreReadWhereverTheyStandAndOthersAreIgnored) {
    const WorkflowPipelineConfig c = decoded({
        {"format", "tiff"},
        {"picks_only", true},
        {"workflow_name", "Album"},
        {"watermark_opacity", 1},
        {"photo_paths", {"/a.jpg", "/b.jpg", "/a.jpg"}},
        {"render_for_handoff", nullptr},
        {"maxLongEdgePx", 100},  // the camelCase copy is not read
        {"max_long_edge_px", 2048},
        {"unknown", {1, 2}},
        {"metadata_edits", {{"/a.jpg", {{"title", "Cổng"}}}}},
    });
    EXPECT_EQ(c.workflow_name, "Album");
    EXPECT_EQ(c.export_settings.format, "tiff");
    EXPECT_EQ(c.export_settings.max_long_edge_px, 2048u);
    // An integer is accepted for a float field, though a float is refused for an integer one.
    EXPECT_FLOAT_EQ(c.export_settings.watermark_opacity, 1.0f);
    EXPECT_TRUE(c.filter.picks_only);
    // The paths are held in a set, so the repeated "/a.jpg" collapses and two remain of three.
    EXPECT_EQ(c.filter.photo_paths, (std::set<std::string>{"/a.jpg", "/b.jpg"}));
    EXPECT_FALSE(c.render_for_handoff.has_value());
    ASSERT_EQ(c.metadata_edits.count("/a.jpg"), 1u);
    EXPECT_EQ(c.metadata_edits.at("/a.jpg").title, "Cổng");
    // An explicit false survives decoding; an unset optional would not compare equal to false.
    EXPECT_EQ(decoded({{"render_for_handoff", false}}).render_for_handoff, false);
}

NormalizedExportSettings normalized(const json& config) {
    auto n = normalize_export_settings(decoded(config).export_settings);
    EXPECT_TRUE(n.ok()) << config << ": " << n.error().message();
    return n.ok() ? *n : NormalizedExportSettings{};
}

// The config must still decode: a decoding error would be reported by decoded(), and the default
// settings would then be normalized instead.
std::string normalize_refusal(const json& config) {
    auto n = normalize_export_settings(decoded(config).export_settings);
    EXPECT_FALSE(n.ok()) << config;
    return n.ok() ? std::string() : n.error().message();
}

TEST(ExportSettings, NamesAndNumbersTakeTheirCanonicalForms) {
    // Format names are trimmed and matched without regard to case, and aliases map to one name:
    // jpg to JPEG, tif to TIFF, heif to HEIC.
    EXPECT_EQ(normalized({{"format", " jpg "}}).format, "JPEG");
    EXPECT_EQ(normalized({{"format", "Tif"}}).format, "TIFF");
    EXPECT_EQ(normalized({{"format", "heif"}}).format, "HEIC");
    const auto original = normalized({{"format", "original"}});
    EXPECT_EQ(original.format, "ORIGINAL");
    EXPECT_FALSE(original.renders);
    EXPECT_TRUE(normalized({{"format", "png"}}).renders);

    // A depth of 16 survives for TIFF and PNG but drops to 8 for JPEG. An unlisted depth such as
    // 12 becomes 8 even for PNG.
    EXPECT_EQ(normalized({{"format", "JPEG"}, {"bit_depth", 16}}).bit_depth, 8);
    EXPECT_EQ(normalized({{"format", "TIFF"}, {"bit_depth", 16}}).bit_depth, 16);
    EXPECT_EQ(normalized({{"format", "PNG"}, {"bit_depth", 16}}).bit_depth, 16);
    EXPECT_EQ(normalized({{"format", "PNG"}, {"bit_depth", 12}}).bit_depth, 8);

    EXPECT_EQ(normalized({{"color_space", "Adobe RGB (1998)"}}).color_space, "Adobe RGB");
    EXPECT_EQ(normalized({{"color_space", " DisplayP3 "}}).color_space, "Display P3");
    // An unknown spelling falls back to sRGB instead of stopping the run.
    EXPECT_EQ(normalized({{"color_space", "display-p3"}}).color_space, "sRGB");
    EXPECT_EQ(normalized({{"color_space", "prophoto"}}).color_space, "ProPhoto RGB");

    // Modes are trimmed but case matters. "Width" is not recognized and becomes long_edge, which
    // accepts a size of 0; lowercase "width" with 0 is refused in the last test.
    const auto width = normalized({{"resize_mode", "Width"}, {"resize_value", 0}});
    EXPECT_EQ(width.resize_mode, "long_edge");
    EXPECT_EQ(normalized({{"resize_mode", " percent "}, {"resize_value", 50}}).resize_mode,
              "percent");
    EXPECT_EQ(normalized({{"resize_value", -3}}).resize_value, 0.0f);

    // Values below the range rise to its lower end: quality 10 to 50, ppi 0 to 72, long edge 300
    // to 512.
    const auto n = normalized({{"quality", 10}, {"ppi", 0}, {"max_long_edge_px", 300}});
    EXPECT_EQ(n.quality, 50);
    EXPECT_EQ(n.ppi, 72u);
    EXPECT_EQ(n.max_long_edge_px, 512u);
    // Zero is a setting of its own here and is not raised to 512.
    EXPECT_EQ(normalized({{"max_long_edge_px", 0}}).max_long_edge_px, 0u);
    EXPECT_EQ(normalized({{"quality", 255}, {"ppi", 5000}}).ppi, 1200u);

    // The file size limit is cleared for PNG and kept for HEIC.
    EXPECT_EQ(normalized({{"format", "PNG"}, {"limit_file_size_kb", 800}}).limit_file_size_kb, 0u);
    EXPECT_EQ(normalized({{"format", "HEIC"}, {"limit_file_size_kb", 800}}).limit_file_size_kb,
              800u);

    EXPECT_EQ(normalized({{"sharpen_for", "Matte"}, {"sharpen_amount", "high"}}).sharpen_for,
              "none");
    EXPECT_EQ(normalized({{"sharpen_amount", " low "}}).sharpen_amount, "low");
    EXPECT_EQ(normalized({{"metadata_mode", "copyright"}}).metadata_mode, "copyright");
    EXPECT_EQ(normalized({{"metadata_mode", "everything"}}).metadata_mode, "all");
    EXPECT_EQ(normalized({{"tiff_compression", "zip"}}).tiff_compression, "none");

    // Text that is blank after trimming turns the watermark off, even though it was asked for.
    const auto spaces = normalized({{"watermark_enabled", true}, {"watermark_text", "   "}});
    EXPECT_FALSE(spaces.watermark_enabled);
    // With real text the mark stays on and its other values are repaired: an unknown position
    // becomes bottom_right, opacity 3 is cut to 1, scale 0 rises to 0.1.
    const auto mark = normalized({{"watermark_enabled", true},
                                  {"watermark_text", " Studio "},
                                  {"watermark_position", "middle"},
                                  {"watermark_opacity", 3},
                                  {"watermark_scale", 0}});
    EXPECT_TRUE(mark.watermark_enabled);
    EXPECT_EQ(mark.watermark_text, "Studio");
    EXPECT_EQ(mark.watermark_position, "bottom_right");
    EXPECT_EQ(mark.watermark_opacity, 1.0f);
    EXPECT_EQ(mark.watermark_scale, 0.1f);
}

// JSON has no NaN or infinity, so the settings are built directly here.
TEST(ExportSettings, NonFiniteNumbersTakeTheirFallbacks) {
    WorkflowExportSettings s;
    s.watermark_opacity = std::numeric_limits<float>::quiet_NaN();
    s.watermark_scale = std::numeric_limits<float>::infinity();
    s.resize_value = std::numeric_limits<float>::quiet_NaN();
    auto n = normalize_export_settings(s);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->watermark_opacity, 0.75f);
    // Infinity takes the default scale of 1.0 and is not clamped to an upper limit.
    EXPECT_EQ(n->watermark_scale, 1.0f);
    // NaN never equals itself, so isnan is needed to show that it passed through unchanged.
    EXPECT_TRUE(std::isnan(n->resize_value));
}

TEST(ExportSettings, AnUnsupportedFormatOrAMissingSizeStopsTheRun) {
    // The message carries the trimmed, uppercased name, so a blank format leaves nothing after the
    // colon.
    EXPECT_EQ(normalize_refusal({{"format", "webp"}}), "Định dạng xuất không được hỗ trợ: WEBP");
    EXPECT_EQ(normalize_refusal({{"format", "  "}}), "Định dạng xuất không được hỗ trợ: ");
    // These modes take their size from resize_value, so zero or less leaves them without one.
    for (const char* mode : {"short_edge", "width", "height", "percent", "megapixels"})
        EXPECT_EQ(normalize_refusal({{"resize_mode", mode}, {"resize_value", 0}}),
                  "Kích thước xuất phải lớn hơn 0")
            << mode;
    EXPECT_EQ(normalize_refusal({{"resize_mode", "height"}, {"resize_value", -5}}),
              "Kích thước xuất phải lớn hơn 0");
}

}  // namespace
}  // namespace tavo::desktop
