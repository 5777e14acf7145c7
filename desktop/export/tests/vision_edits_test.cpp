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

// The edits as the tool should see them: what cleaning leaves, each number at the precision
// the desktop keeps it.
struct Seen {
    std::optional<std::string> date_time_original, make, model, lens_make, lens_model, shutter,
        comment, title, caption, creator, copyright;
    std::optional<double> gps_lat, gps_lon, aperture, focal_mm;
    std::optional<std::int64_t> iso;
    std::optional<std::vector<std::string>> keywords;
};

Seen seen_by_tool(const ExportMetadataEdits& e) {
    return {e.date_time_original,
            e.make,
            e.model,
            e.lens_make,
            e.lens_model,
            e.shutter,
            e.comment,
            e.title,
            e.caption,
            e.creator,
            e.copyright,
            e.gps_lat,
            e.gps_lon,
            e.aperture,
            e.focal_mm,
            e.iso,
            e.keywords};
}

void expect_same(const Seen& got, const Seen& want, const char* what) {
    EXPECT_EQ(got.date_time_original, want.date_time_original) << what;
    EXPECT_EQ(got.make, want.make) << what;
    EXPECT_EQ(got.model, want.model) << what;
    EXPECT_EQ(got.lens_make, want.lens_make) << what;
    EXPECT_EQ(got.lens_model, want.lens_model) << what;
    EXPECT_EQ(got.shutter, want.shutter) << what;
    EXPECT_EQ(got.comment, want.comment) << what;
    EXPECT_EQ(got.title, want.title) << what;
    EXPECT_EQ(got.caption, want.caption) << what;
    EXPECT_EQ(got.creator, want.creator) << what;
    EXPECT_EQ(got.copyright, want.copyright) << what;
    EXPECT_EQ(got.gps_lat, want.gps_lat) << what;
    EXPECT_EQ(got.gps_lon, want.gps_lon) << what;
    EXPECT_EQ(got.aperture, want.aperture) << what;
    EXPECT_EQ(got.focal_mm, want.focal_mm) << what;
    EXPECT_EQ(got.iso, want.iso) << what;
    EXPECT_EQ(got.keywords, want.keywords) << what;
}

TEST(VisionEdits, WhatTheDesktopSendsTheToolReads) {
    struct Case {
        const char* what;
        std::function<void(PhotoMetadataEdits&)> edit;
        std::function<void(Seen&)> seen;
    };
    const Case cases[] = {
        {"texts",
         [](PhotoMetadataEdits& e) {
             e.date_time_original = "2024-06-01T14:30:05";
             e.make = "Canon";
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
         [](Seen& s) {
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
             e.gps_lat = -90.0;
             e.gps_lon = 180.0;
         },
         [](Seen& s) {
             s.gps_lat = -90.0;
             s.gps_lon = 180.0;
         }},
        {"coordinates with every digit",
         [](PhotoMetadataEdits& e) {
             e.gps_lat = 10.776889123456789;
             e.gps_lon = -std::numeric_limits<double>::denorm_min();
         },
         [](Seen& s) {
             s.gps_lat = 10.776889123456789;
             s.gps_lon = -std::numeric_limits<double>::denorm_min();
         }},
        {"coordinates out of range or not finite are not sent",
         [](PhotoMetadataEdits& e) {
             e.gps_lat = 90.5;
             e.gps_lon = std::numeric_limits<double>::quiet_NaN();
             e.make = "Nikon";
         },
         [](Seen& s) { s.make = "Nikon"; }},
        {"the largest ISO and single-precision exposure numbers",
         [](PhotoMetadataEdits& e) {
             e.iso = std::numeric_limits<std::uint32_t>::max();
             e.aperture = 2.8f;
             e.focal_mm = 85.5f;
         },
         [](Seen& s) {
             s.iso = std::numeric_limits<std::uint32_t>::max();
             s.aperture = static_cast<double>(2.8f);
             s.focal_mm = 85.5;
         }},
        {"zero and negative exposure numbers are not sent",
         [](PhotoMetadataEdits& e) {
             e.iso = 0;
             e.aperture = -1.0f;
             e.focal_mm = 0.0f;
             e.title = "t";
         },
         [](Seen& s) { s.title = "t"; }},
        {"keywords, blank ones removed",
         [](PhotoMetadataEdits& e) {
             e.keywords = {" cưới ", "", "bride", "  "};
         },
         [](Seen& s) {
             s.keywords = std::vector<std::string>{"cưới", "bride"};
         }},
    };
    NormalizedExportSettings settings;
    for (const Case& c : cases) {
        PhotoMetadataEdits edits;
        c.edit(edits);
        Seen want;
        c.seen(want);
        const std::string text = retag_job_text(settings, edits);
        const auto decoded = vision_cull::decode_export_job(text);
        ASSERT_TRUE(std::holds_alternative<vision_cull::ExportJob>(decoded))
            << c.what << ": " << std::get<vision_cull::JobDecodeError>(decoded).message;
        const auto& job = std::get<vision_cull::ExportJob>(decoded);
        ASSERT_TRUE(job.metadata_edits) << c.what << ": " << text;
        expect_same(seen_by_tool(*job.metadata_edits), want, c.what);
    }
}

// Edits that clean down to nothing send null: the tool then has no edits at all.
TEST(VisionEdits, NothingLeftSendsNoEdits) {
    PhotoMetadataEdits edits;
    edits.make = "   ";
    edits.keywords = {" "};
    edits.iso = 0;
    for (const std::optional<PhotoMetadataEdits>& sent :
         {std::optional<PhotoMetadataEdits>(), std::optional(PhotoMetadataEdits{}),
          std::optional(edits)}) {
        const auto decoded = vision_cull::decode_export_job(retag_job_text({}, sent));
        ASSERT_TRUE(std::holds_alternative<vision_cull::ExportJob>(decoded));
        EXPECT_FALSE(std::get<vision_cull::ExportJob>(decoded).metadata_edits);
    }
}

}  // namespace
}  // namespace tavo::desktop
