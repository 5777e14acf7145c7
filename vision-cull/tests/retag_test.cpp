// The retag subcommand: metadata rewritten in place, image data untouched.
#include <gtest/gtest.h>

#include "export_fixtures.hpp"
#include "test_support.hpp"
#include "vision-cull/export/export_command.hpp"

namespace tavo::vision_cull {
namespace {

using testing::TempDir;

std::string retag_write_job(const TempDir& dir, const std::string& json,
                            const std::string& name = "job.json") {
    const auto path = dir / name;
    testing::write_bytes(path, json);
    return path.string();
}

std::optional<ExportFailure> retag(std::vector<std::string> tail) {
    std::vector<std::string> args{"tavo-vision-cull", "retag"};
    args.insert(args.end(), tail.begin(), tail.end());
    return run_retag(args);
}

TEST(Retag, NothingToDoLeavesTheFileByteForByte) {
    TempDir dir;
    const auto photo = dir / "photo.jpg";
    testing::write_tagged_jpeg(photo, 80, 60);
    const std::string before = testing::read_bytes(photo);
    const auto job = retag_write_job(dir, R"({"metadata":{"mode":"all","remove_location":false}})");
    const auto r = testing::run_tool({"retag", photo.string(), job});
    EXPECT_EQ(r.status, 0) << r.err;
    // The option without its value is ignored, so the job's mode still applies.
    EXPECT_FALSE(retag({photo.string(), job, "--unknown", "--metadata-mode"}));
    EXPECT_EQ(testing::read_bytes(photo), before);
}

TEST(Retag, StripGpsRewritesOnlyTheMetadata) {
    TempDir dir;
    const auto photo = dir / "photo.jpg";
    testing::write_tagged_jpeg(photo, 80, 60);
    const std::string before = testing::read_bytes(photo);
    const auto job = retag_write_job(dir, "{}");
    const auto r = testing::run_tool({"retag", photo.string(), job, "--strip-gps"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string after = testing::read_bytes(photo);
    EXPECT_NE(after, before);
    EXPECT_EQ(testing::jpeg_scan_data(after), testing::jpeg_scan_data(before));
    EXPECT_FALSE(testing::jpeg_scan_data(after).empty());
    const auto meta = testing::read_metadata(photo);
    EXPECT_EQ(meta.count("Exif.GPSInfo.GPSLatitude"), 0u);
    EXPECT_EQ(meta.count("Exif.GPSInfo.GPSLongitudeRef"), 0u);
    EXPECT_EQ(meta.at("Exif.Image.Make"), "Canon");
    EXPECT_EQ(meta.at("Iptc.Application2.Copyright"), "(c) Studio");
}

TEST(Retag, ModesReplaceTheMetadataWithTheFilesOwnFields) {
    TempDir dir;
    struct Case {
        std::vector<std::string> options;
        std::string job_mode;
        std::map<std::string, std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {{"--metadata-mode", "none"},
         "all",
         {{"Exif.Image.Orientation", "6"}},
         {"Exif.Image.Make", "Exif.Photo.FNumber", "Exif.GPSInfo.GPSLatitude",
          "Iptc.Application2.Copyright", "Exif.Image.Copyright"}},
        {{},
         "copyright",
         {{"Exif.Image.Copyright", "(c) Studio"},
          {"Iptc.Application2.Copyright", "(c) Studio"},
          {"Xmp.dc.rights", "lang=\"x-default\" (c) Studio"}},
         {"Exif.Image.Make", "Exif.Image.Artist", "Exif.GPSInfo.GPSLatitude",
          "Iptc.Application2.City"}},
        {{"--metadata-mode", "all_except_camera"},
         "copyright",
         {{"Exif.Photo.DateTimeOriginal", "2023:01:02 03:04:05"},
          {"Xmp.exif.DateTimeOriginal", "2023-01-02T03:04:05"},
          {"Exif.GPSInfo.GPSLatitudeRef", "N"},
          {"Xmp.exif.GPSLatitude", "16,30.000000N"},
          {"Iptc.Application2.City", "Hue"},
          {"Xmp.dc.creator", "Ann"}},
         {"Exif.Image.Make", "Exif.Image.Model", "Exif.Photo.FNumber", "Xmp.tiff.Make"}},
        {{"--metadata-mode", "everything"},
         "none",
         {{"Exif.Image.Make", "Canon"},
          {"Xmp.exif.FNumber", "28/10"},
          {"Xmp.exif.ExposureTime", "1/250"},
          {"Exif.Photo.ExposureTime", "1/250"},
          {"Xmp.dc.subject", "wedding"},
          {"Exif.GPSInfo.GPSLatitudeRef", "N"}},
         {}},
        {{"--metadata-mode", "everything", "--strip-gps"},
         "none",
         {{"Exif.Image.Make", "Canon"}},
         {"Exif.GPSInfo.GPSLatitude", "Xmp.exif.GPSLatitude", "Iptc.Application2.City"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job_mode + " " + (c.options.empty() ? "" : c.options[1]));
        const auto photo = dir / "photo.jpg";
        testing::write_tagged_jpeg(photo, 80, 60, false, 6);
        const std::string before = testing::read_bytes(photo);
        const auto job = retag_write_job(dir, R"({"metadata":{"mode":")" + c.job_mode +
                                                  R"(","remove_location":false},)"
                                                  R"("metadata_edits":{"title":"ignored"}})");
        std::vector<std::string> tail{photo.string(), job};
        tail.insert(tail.end(), c.options.begin(), c.options.end());
        const auto failure = retag(tail);
        ASSERT_FALSE(failure) << failure->message;
        const auto meta = testing::read_metadata(photo);
        for (const auto& [key, value] : c.present) {
            ASSERT_EQ(meta.count(key), 1u) << key;
            EXPECT_EQ(meta.at(key), value) << key;
        }
        for (const auto& key : c.absent) EXPECT_EQ(meta.count(key), 0u) << key;
        EXPECT_EQ(meta.count("Iptc.Application2.ObjectName"), 0u);  // edits only in "all"
        // The stored pixels are not turned, so their orientation tag stays.
        EXPECT_EQ(meta.at("Exif.Image.Orientation"), "6");
        EXPECT_EQ(testing::jpeg_scan_data(testing::read_bytes(photo)),
                  testing::jpeg_scan_data(before));
    }
}

TEST(Retag, EditsAndAUnicodeCommentInBothByteOrders) {
    TempDir dir;
    const std::string comment = "Ảnh cưới";
    const std::string units_le(
        "\xA2\x1E"
        "n\0h\0 \0c\0\xB0\x01\xDB\x1E"
        "i\0",
        16);
    std::string units_be;
    for (std::size_t i = 0; i < units_le.size(); i += 2) {
        units_be += units_le[i + 1];
        units_be += units_le[i];
    }
    const auto job = retag_write_job(
        dir, R"({"metadata_edits":{"comment":"Ảnh cưới","creator":"An","gps_lat":10.25,)"
             R"("date_time_original":"2024-05-01T14:30:00Z","keywords":["a"," b "]}})");
    for (const bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "MM" : "II");
        const auto photo = dir / "photo.jpg";
        testing::write_tagged_jpeg(photo, 80, 60, big_endian);
        const std::string before = testing::read_bytes(photo);
        const auto failure = retag({photo.string(), job});
        ASSERT_FALSE(failure) << failure->message;
        const std::string after = testing::read_bytes(photo);
        EXPECT_EQ(testing::jpeg_scan_data(after), testing::jpeg_scan_data(before));
        EXPECT_EQ(testing::raw_exif(photo, "Exif.Photo.UserComment"),
                  std::string("UNICODE\0", 8) + (big_endian ? units_be : units_le));
        EXPECT_EQ(after.find("TavoUnicode"), std::string::npos);
        const auto meta = testing::read_metadata(photo);
        EXPECT_EQ(meta.at("Xmp.exif.UserComment"), "lang=\"x-default\" " + comment);
        EXPECT_EQ(meta.at("Xmp.exif.DateTimeOriginal"), "2024-05-01T14:30:00");
        EXPECT_EQ(meta.at("Exif.Photo.DateTimeOriginal"), "2024:05:01 14:30:00");
        EXPECT_EQ(meta.at("Xmp.dc.creator"), "An");
        EXPECT_EQ(meta.at("Exif.Image.Artist"), "An");
        EXPECT_EQ(meta.at("Xmp.dc.subject"), "a, b");
        EXPECT_EQ(meta.at("Exif.GPSInfo.GPSLatitude"), "10/1 15/1 0/10000");
        // Merged: the file's own fields stay.
        EXPECT_EQ(meta.at("Exif.Image.Make"), "Canon");
        EXPECT_EQ(meta.at("Iptc.Application2.City"), "Hue");
    }

    // With location removal the edited coordinates and the location fields go as well.
    const auto photo = dir / "photo.jpg";
    testing::write_tagged_jpeg(photo, 80, 60);
    ASSERT_FALSE(retag({photo.string(), job, "--strip-gps"}));
    const auto meta = testing::read_metadata(photo);
    EXPECT_EQ(meta.count("Exif.GPSInfo.GPSLatitude"), 0u);
    EXPECT_EQ(meta.count("Xmp.exif.GPSLatitude"), 0u);
    EXPECT_EQ(meta.count("Iptc.Application2.City"), 0u);
    EXPECT_EQ(meta.at("Xmp.dc.creator"), "An");
}

TEST(Retag, AnXmpPacketNearTheSegmentLimitFailsCleanly) {
    TempDir dir;
    const auto photo = dir / "photo.jpg";
    testing::write_tagged_jpeg(photo, 40, 30);
    {
        auto image = Exiv2::ImageFactory::open(photo.string());
        image->readMetadata();
        image->xmpData()["Xmp.dc.description"] = std::string(56000, 'x');
        image->writeMetadata();
    }
    const std::string before = testing::read_bytes(photo);
    // 4000 characters of three UTF-8 bytes each: the placeholder (8000 bytes) fits the
    // segment, the comment itself (12000 bytes) does not.
    std::string comment;
    for (int i = 0; i < 4000; ++i) comment += "ệ";
    const auto job = retag_write_job(dir, R"({"metadata_edits":{"comment":")" + comment + R"("}})");
    const auto failure = retag({photo.string(), job});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message.rfind("cannot update metadata in " + photo.string() + ": ", 0), 0u)
        << failure->message;
    EXPECT_EQ(testing::read_bytes(photo), before);
}

TEST(Retag, PngMetadataIsRewrittenWithItsImageDataKept) {
    TempDir dir;
    const auto src = dir / "src.jpg";
    testing::write_tagged_jpeg(src, 40, 30);
    const auto png = dir / "photo.png";
    ASSERT_FALSE(run_export({"tavo-vision-cull", "export", src.string(), png.string(), "png", "0",
                             "90", retag_write_job(dir, "{}", "export.json")}));
    const auto idat = [](const std::string& bytes) { return bytes.substr(bytes.find("IDAT")); };
    const std::string before = testing::read_bytes(png);
    ASSERT_FALSE(retag({png.string(), retag_write_job(dir, "{}"), "--metadata-mode", "copyright"}));
    const auto meta = testing::read_metadata(png);
    EXPECT_EQ(meta.at("Exif.Image.Copyright"), "(c) Studio");
    EXPECT_EQ(meta.count("Exif.Image.Make"), 0u);
    EXPECT_EQ(idat(testing::read_bytes(png)), idat(before));
}

TEST(Retag, BadInputs) {
    TempDir dir;
    const auto photo = dir / "photo.jpg";
    testing::write_tagged_jpeg(photo, 40, 30);
    const auto job =
        retag_write_job(dir, R"({"metadata":{"mode":"none","remove_location":false}})");

    auto r = testing::run_tool({"retag", photo.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "retag failed: usage: retag <jpeg> <job_json_path>\n");

    r = testing::run_tool({"retag", photo.string(), (dir / "missing.json").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "retag failed: invalid job JSON: No such file or directory\n");

    const auto bad_mark = retag_write_job(dir, R"({"watermark":{"scale":1e999}})");
    auto f = retag({photo.string(), bad_mark});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "invalid job JSON: watermark opacity/scale is not a finite number");

    const auto mode_job =
        retag_write_job(dir, R"({"metadata":{"mode":"none","remove_location":false}})");
    const auto text = dir / "note.txt";
    testing::write_bytes(text, "not a photo");
    f = retag({text.string(), mode_job});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "cannot read " + text.string());
    f = retag({(dir / "gone.jpg").string(), mode_job});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "cannot read " + (dir / "gone.jpg").string());

    // A HEIC photo is read but not rewritten.
    const auto heic = dir / "photo.heic";
    ASSERT_FALSE(run_export({"tavo-vision-cull", "export", photo.string(), heic.string(), "heic",
                             "0", "80", retag_write_job(dir, "{}", "export.json")}));
    const std::string heic_before = testing::read_bytes(heic);
    f = retag({heic.string(), mode_job});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "cannot create destination for " + heic.string());
    EXPECT_EQ(testing::read_bytes(heic), heic_before);
}

}  // namespace
}  // namespace tavo::vision_cull
