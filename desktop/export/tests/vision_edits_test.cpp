// A photo's metadata edits as they cross from the desktop to the vision tool: written into
// the retag file by the desktop and read by the tool's own job reader.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/export/export_settings.hpp"
#include "desktop/export/vision_job.hpp"
#include "desktop/xmp/metadata_edits.hpp"
#include "vision-cull/export/job.hpp"

namespace tavo::desktop {
namespace {

using vision_cull::ExportMetadataEdits;

// The edits the tool read from a job text.
ExportMetadataEdits read_by_tool(const std::string& text, const char* what) {
    // Both failure paths report the problem and return empty edits, so the caller's comparison
    // still runs and the remaining cases are still tried.
    const auto decoded = vision_cull::decode_export_job(text);
    if (!std::holds_alternative<vision_cull::ExportJob>(decoded)) {
        // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in
        // a function that returns one.
        ADD_FAILURE() << what << ": " << std::get<vision_cull::JobDecodeError>(decoded).message;
        return {};
    }
    const auto& job = std::get<vision_cull::ExportJob>(decoded);
    // A job without edits counts as a failure here, so every case that goes through this helper
    // must leave at least one value to send.
    if (!job.metadata_edits) {
        ADD_FAILURE() << what << ": no edits in " << text;
        return {};
    }
    return *job.metadata_edits;
}

// Each case fills the desktop's record and, separately, the record the tool should end up with.
// Fields left alone keep their defaults in both, so a value that should have been dropped but
// arrives breaks the comparison just as a missing one does.
TEST(VisionEdits, WhatTheDesktopSendsTheToolReads) {
    struct Case {
        const char* what;
        std::function<void(PhotoMetadataEdits&)> edit;
        std::function<void(ExportMetadataEdits&)> seen;
    };
    const Case cases[] = {
        {"texts",
         [](PhotoMetadataEdits& e) {
             e.date_time_original = "2024-06-01T14:30:05";
             e.make = "Canon";
             // The quotes here, the backslash in the lens model and the line break in the comment
             // must all be escaped in the JSON and come back unchanged.
             e.model = "EOS \"R5\"";
             e.lens_make = "Sigma";
             e.lens_model = "35mm F1.4\\DG";
             e.shutter = "1/250";
             e.comment = "Lễ cưới\nnhà trai";
             e.title = "Cô dâu";
             e.caption = "\t";  // blank after trimming: dropped
             e.creator = "Ánh";
             e.copyright = "© 2024";
         },
         [](ExportMetadataEdits& s) {
             s.date_time_original = "2024-06-01T14:30:05";
             s.make = "Canon";
             s.model = "EOS \"R5\"";
             s.lens_make = "Sigma";
             s.lens_model = "35mm F1.4\\DG";
             s.shutter = "1/250";
             s.comment = "Lễ cưới\nnhà trai";
             s.title = "Cô dâu";
             s.creator = "Ánh";
             s.copyright = "© 2024";
         }},
        {"coordinates at their limits",
         [](PhotoMetadataEdits& e) {
             // The limits themselves are valid: -90 and 180 are sent, while 90.5 in a later case
             // is not.
             e.gps_lat = -90.0;
             e.gps_lon = 180.0;
         },
         [](ExportMetadataEdits& s) {
             s.gps_lat = -90.0;
             s.gps_lon = 180.0;
         }},
        {"coordinates with every digit",
         [](PhotoMetadataEdits& e) {
             // These digits need a double, as a float would keep only about seven of them. The
             // longitude is the smallest negative step away from zero, which any rounding to fixed
             // decimals would turn into 0.
             e.gps_lat = 10.776889123456789;
             e.gps_lon = -std::numeric_limits<double>::denorm_min();
         },
         [](ExportMetadataEdits& s) {
             s.gps_lat = 10.776889123456789;
             s.gps_lon = -std::numeric_limits<double>::denorm_min();
         }},
        {"coordinates out of range or not finite are not sent",
         [](PhotoMetadataEdits& e) {
             e.gps_lat = 90.5;
             // JSON has no number for NaN, so the coordinate has to be left out before writing.
             // The make is set so that something remains to be sent.
             e.gps_lon = std::numeric_limits<double>::quiet_NaN();
             e.make = "Nikon";
         },
         [](ExportMetadataEdits& s) { s.make = "Nikon"; }},
        {"the largest ISO and exposure numbers with every digit",
         [](PhotoMetadataEdits& e) {
             // 9223372036854775807 has no exact double, so the ISO must stay an integer all the
             // way; through a double it would become 9223372036854775808.
             e.iso = std::numeric_limits<std::int64_t>::max();
             e.aperture = 2.8;
             // 1e39 lies above the largest float, about 3.4e38, and would turn into infinity if
             // any step narrowed it.
             e.focal_mm = 1e39;
         },
         [](ExportMetadataEdits& s) {
             s.iso = std::numeric_limits<std::int64_t>::max();
             s.aperture = 2.8;
             s.focal_mm = 1e39;
         }},
        {"zero and negative exposure numbers are not sent",
         [](PhotoMetadataEdits& e) {
             // Zero and below mean there is no value to write. The title keeps the record from
             // being empty.
             e.iso = 0;
             e.aperture = -1.0;
             e.focal_mm = 0.0;
             e.title = "t";
         },
         [](ExportMetadataEdits& s) { s.title = "t"; }},
        {"keywords, blank ones removed",
         [](PhotoMetadataEdits& e) { e.keywords = {" cưới ", "", "bride", "  "}; },
         [](ExportMetadataEdits& s) { s.keywords = {"cưới", "bride"}; }},
    };
    NormalizedExportSettings settings;
    for (const Case& c : cases) {
        PhotoMetadataEdits edits;
        c.edit(edits);
        ExportMetadataEdits want;
        c.seen(want);
        // Compares whole records, with the case's name printed on a mismatch.
        EXPECT_EQ(read_by_tool(retag_job_text(settings, edits), c.what), want) << c.what;
    }
}

// From the user's form to the tool: the edits as the front-end sends them, read by the
// desktop, written into the export job of a photo and its retag file, and read by the tool.
// Every value the desktop accepts reaches the tool as it was typed.
TEST(VisionEdits, WhatTheUserTypesTheToolReads) {
    // The typed text is the JSON of the edits, in which a number may arrive either as a number or
    // as a string.
    struct Case {
        const char* typed;
        std::function<void(ExportMetadataEdits&)> seen;
    };
    const Case cases[] = {
        {R"({"aperture": "2.8", "focal_mm": 85.5, "iso": "400"})",
         [](ExportMetadataEdits& s) {
             // The string "2.8" must give the same double as the literal 2.8, with no trace of a
             // 32-bit step.
             s.aperture = 2.8;
             s.focal_mm = 85.5;
             s.iso = 400;
         }},
        {R"({"aperture": 1.2345678901234567, "focal_mm": "0.1"})",
         [](ExportMetadataEdits& s) {
             s.aperture = 1.2345678901234567;
             s.focal_mm = 0.1;
         }},
        {R"({"iso": 6400000000, "focal_mm": 1e39})",
         [](ExportMetadataEdits& s) {
             // More than 32 bits can hold, since an unsigned 32-bit integer ends at 4294967295.
             s.iso = 6400000000;
             s.focal_mm = 1e39;
         }},
        {R"({"iso": "+9223372036854775807"})",
         [](ExportMetadataEdits& s) { s.iso = std::numeric_limits<std::int64_t>::max(); }},
        {R"({"gps_lat": "10.776889123456789", "gps_lon": -106.7009})",
         [](ExportMetadataEdits& s) {
             s.gps_lat = 10.776889123456789;
             s.gps_lon = -106.7009;
         }},
        {R"({"keywords": " cưới , bride,, ", "title": " Cô dâu "})",
         [](ExportMetadataEdits& s) {
             // Keywords may come as one comma-separated string. " cưới , bride,, " is split at the
             // commas, the parts are trimmed and the blank ones dropped, which leaves two.
             s.keywords = {"cưới", "bride"};
             s.title = "Cô dâu";
         }},
        {R"({"iso": "", "aperture": "", "focal_mm": " ", "make": "Canon"})",
         [](ExportMetadataEdits& s) { s.make = "Canon"; }},
    };
    // Only the path and the name are filled in, and nothing here creates the file.
    PhotoItemMetadata photo;
    photo.file_path = "/Shoots/a.jpg";
    photo.file_name = "a.jpg";
    const BlendFilmRecipe recipe;
    const NormalizedExportSettings settings;
    for (const Case& c : cases) {
        const auto typed = parse_photo_metadata_edits(c.typed);
        // Must hold before typed is dereferenced; a text that cannot be read ends the whole test,
        // not just its case.
        ASSERT_TRUE(typed.ok()) << c.typed << ": " << typed.error().message();
        ExportMetadataEdits want;
        c.seen(want);
        // The retag text and the export job text below are built by two functions, and both must
        // carry the same edits.
        EXPECT_EQ(read_by_tool(retag_job_text(settings, *typed), c.typed), want) << c.typed;
        EXPECT_EQ(
            read_by_tool(export_job_text(photo, recipe, settings, *typed, std::nullopt), c.typed),
            want)
            << c.typed;
    }
}

// Edits that clean down to nothing send null: the tool then has no edits at all.
TEST(VisionEdits, NothingLeftSendsNoEdits) {
    // Every value set here is removed by cleaning: a blank make, a single blank keyword and an ISO
    // of zero.
    PhotoMetadataEdits edits;
    edits.make = "   ";
    edits.keywords = {" "};
    edits.iso = 0;
    // Absent edits, an untouched record and a record of removable values must all look the same to
    // the tool.
    for (const std::optional<PhotoMetadataEdits>& sent :
         {std::optional<PhotoMetadataEdits>(), std::optional(PhotoMetadataEdits{}),
          std::optional(edits)}) {
        // Decodes directly instead of through read_by_tool, which would report the missing edits
        // as a failure. The job itself must still decode.
        const auto decoded = vision_cull::decode_export_job(retag_job_text({}, sent));
        ASSERT_TRUE(std::holds_alternative<vision_cull::ExportJob>(decoded));
        EXPECT_FALSE(std::get<vision_cull::ExportJob>(decoded).metadata_edits);
    }
}

}  // namespace
}  // namespace tavo::desktop
