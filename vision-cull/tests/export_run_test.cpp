// The export subcommand end to end: the real binary on small generated photos, with the
// output read back through libtiff, libpng (OpenCV), libheif and Exiv2.
#include <tiffio.h>

#include <libheif/heif.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "export_fixtures.hpp"
#include "test_support.hpp"
#include "vision-cull/export/export_command.hpp"
#include "vision-cull/export/image_processing.hpp"
#include "vision-cull/platform/image_properties.hpp"

namespace tavo::vision_cull {
namespace {

using testing::TempDir;

namespace pk = property_keys;

// Writes the job text into the test's folder and returns its path in the form the command line
// takes. Tests that reuse one name in a loop rely on the new text replacing the old.
std::string export_job(const TempDir& dir, const std::string& name, const std::string& json) {
    const auto path = dir / name;
    testing::write_bytes(path, json);
    return path.string();
}

// Runs the export inside the test process with quality fixed at 90. The first two arguments stand
// for the program name and the subcommand. An empty result means success, which is why the tests
// wrap successful calls in ASSERT_FALSE.
std::optional<ExportFailure> export_with(const std::string& src, const std::string& dst,
                                         const std::string& format, const std::string& max_px,
                                         const std::string& job) {
    return run_export({"tavo-vision-cull", "export", src, dst, format, max_px, "90", job});
}

// An unreadable file yields 0 by 0, which shows up as a size mismatch in the caller. A readable
// one must carry both dimensions as 64-bit integers.
std::pair<std::int64_t, std::int64_t> pixel_size(const std::filesystem::path& path) {
    const auto props = read_image_properties(path);
    if (!props) return {0, 0};
    return {std::get<std::int64_t>(*props->find(pk::kPixelWidth)),
            std::get<std::int64_t>(*props->find(pk::kPixelHeight))};
}

TEST(ExportRun, JpegAtTheTargetSizeUprightWithTheClampedResolution) {
    TempDir dir;
    const auto src = dir / "src.jpg";
    // Stored landscape with orientation 6: displayed portrait.
    testing::write_tagged_jpeg(src, 2400, 1600, false, 6);
    const auto out = dir / "out.jpg";
    struct Case {
        const char* ppi;
        const char* resolution;
    };
    // The first round starts the built program, which also checks its exit status and that it
    // prints nothing. The later rounds call the same command in process.
    bool through_binary = true;
    // Covers both ends of the clamp and a value inside it: 0 is raised to 72, 5000 is lowered to
    // 1200, and 300 passes through.
    for (const Case c : {Case{"0", "72/1"}, Case{"5000", "1200/1"}, Case{"300", "300/1"}}) {
        SCOPED_TRACE(c.ppi);
        const auto job = export_job(dir, "job.json", std::string("{\"ppi\":") + c.ppi + "}");
        if (through_binary) {
            const auto r =
                testing::run_tool({"export", src.string(), out.string(), "jpg", "2048", "90", job});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "");
            through_binary = false;
        } else {
            ASSERT_FALSE(export_with(src, out, "jpg", "2048", job));
        }
        // Orientation 6 turns the stored 2400x1600 into 1600x2400. Fitting the long edge to 2048
        // gives a width of 1600 * 2048 / 2400 = 1365.3, rounded to 1365.
        EXPECT_EQ(pixel_size(out), std::make_pair(std::int64_t{1365}, std::int64_t{2048}));
        const auto meta = testing::read_metadata(out);
        // The pixels have already been turned upright, so the tag must say 1. Carrying over the
        // source's 6 would make viewers turn the picture a second time.
        EXPECT_EQ(meta.at("Exif.Image.Orientation"), "1");
        EXPECT_EQ(meta.at("Exif.Image.XResolution"), c.resolution);
        EXPECT_EQ(meta.at("Exif.Image.YResolution"), c.resolution);
        // Unit 2 is the inch in EXIF, so the two resolutions above read as pixels per inch.
        EXPECT_EQ(meta.at("Exif.Image.ResolutionUnit"), "2");
        EXPECT_EQ(meta.count("Exif.Photo.PixelXDimension"), 0u);
        EXPECT_EQ(meta.at("Exif.Image.Make"), "Canon");
    }
    // No temporary file is left beside the output.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 3u);  // src.jpg, job.json, out.jpg
}

// A bit depth of 0 stands for a file that could not be opened or had a strip that failed to
// decode, so a caller's check on bits covers both.
struct TiffFacts {
    int bits = 0;
    int compression = 0;
    std::uint32_t width = 0;
    float x_resolution = 0;
};

TiffFacts tiff_facts(const std::filesystem::path& path) {
    TiffFacts f;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return f;
    // libtiff writes these two tags through untyped pointers as 16-bit values, so the variables
    // must have exactly that width. They are widened to int only after the file is closed.
    std::uint16_t bits = 0;
    std::uint16_t compression = 0;
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &f.x_resolution);
    // Every strip must decode.
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(TIFFStripSize(tif)));
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        // A strip that fails to decode sets the depth to 0, which makes the caller's bit depth
        // check fail. The loop still goes on to the remaining strips.
        if (TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size())) < 0)
            bits = 0;
    }
    TIFFClose(tif);
    f.bits = bits;
    f.compression = compression;
    return f;
}

struct HeifFacts {
    int width = 0;
    int height = 0;
    int luma_bits = 0;
    std::string exif;  // the EXIF block after its 4-byte header offset
};

// Reads size, luma depth and EXIF through the primary image's handle, then decodes the whole
// picture. If the file cannot be opened, all fields keep their zero or empty defaults.
HeifFacts heif_facts(const std::filesystem::path& path) {
    HeifFacts f;
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    // The second call needs the context filled by the first, and short-circuiting skips it when
    // reading fails.
    if (heif_context_read_from_file(ctx, path.c_str(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
        f.width = heif_image_handle_get_width(handle);
        f.height = heif_image_handle_get_height(handle);
        f.luma_bits = heif_image_handle_get_luma_bits_per_pixel(handle);
        heif_item_id id = 0;
        // Asks for at most one block of type Exif. With none present the count is 0 and the exif
        // field stays empty.
        if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) == 1) {
            std::string block(heif_image_handle_get_metadata_size(handle, id), '\0');
            if (heif_image_handle_get_metadata(handle, id, block.data()).code == heif_error_Ok &&
                block.size() > 4) {
                f.exif = block.substr(4);
            }
        }
        heif_image* image = nullptr;
        // The header can be readable while the picture data is not, so the image is really
        // decoded. A failure sets the width to 0, which no caller expects.
        if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                              nullptr)
                .code != heif_error_Ok) {
            f.width = 0;
        }
        heif_image_release(image);
        heif_image_handle_release(handle);
    }
    heif_context_free(ctx);
    return f;
}

// One tagged 301x201 source goes through every format. The checks cover which formats honour 16
// bits, how compression names are matched, and whether the colour profile and metadata reach the
// file.
TEST(ExportRun, FormatsBitDepthsAndTiffCompression) {
    TempDir dir;
    const auto src = dir / "src.jpg";
    testing::write_tagged_jpeg(src, 301, 201);
    const auto deep = export_job(dir, "deep.json", R"({"bit_depth":16,"tiff_compression":"lzw"})");
    // Same depth as the job above, but with the compression name in capitals, which turns out not
    // to select LZW.
    const auto deep_caps =
        export_job(dir, "caps.json", R"({"bit_depth":16,"tiff_compression":"LZW","ppi":600})");
    const auto plain = export_job(dir, "plain.json", R"({"bit_depth":8})");

    const auto png16 = dir / "a.png";
    ASSERT_FALSE(export_with(src, png16, "png", "0", deep));
    // Without IMREAD_UNCHANGED, OpenCV would reduce the picture to 8 bits and the depth check
    // below could not tell the two cases apart.
    cv::Mat png = cv::imread(png16.string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(png.depth(), CV_16U);
    // A maximum size of 0 means no resizing, so the source width is kept.
    EXPECT_EQ(png.cols, 301);
    EXPECT_EQ(testing::read_metadata(png16).at("Exif.Image.Make"), "Canon");

    // The target colour space's profile travels with every format.
    const auto p3 = export_job(dir, "p3.json", R"({"color_space":"Display P3"})");
    const auto p3_icc = resolve_color_space("Display P3")->icc;
    ASSERT_FALSE(p3_icc.empty());
    // The profile is made when the export runs and its 128-byte header holds the time it
    // was made, so only what follows the header is compared.
    ASSERT_GT(p3_icc.size(), 128u);
    const std::string p3_body(p3_icc.begin() + 128, p3_icc.end());
    for (const char* format : {"jpg", "tif", "heic"}) {
        const auto out = dir / (std::string("p3.") + format);
        ASSERT_FALSE(export_with(src, out, format, "64", p3)) << format;
        // The search works on the raw file because these three formats hold the profile
        // uncompressed and in one piece.
        EXPECT_NE(testing::read_bytes(out).find(p3_body), std::string::npos) << format;
    }
    // PNG keeps it compressed in its iCCP chunk.
    ASSERT_FALSE(export_with(src, dir / "p3.png", "png", "64", p3));
    EXPECT_NE(testing::read_bytes(dir / "p3.png").find("iCCP"), std::string::npos);

    const auto png8 = dir / "b.png";
    // Format names are accepted in any letter case. The maximum of 150 is below the source's 301
    // pixels, so this export is also scaled down.
    ASSERT_FALSE(export_with(src, png8, "PNG", "150", plain));
    png = cv::imread(png8.string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(png.depth(), CV_8U);
    EXPECT_EQ(png.cols, 150);

    const auto tif16 = dir / "c.tif";
    ASSERT_FALSE(export_with(src, tif16, "tif", "0", deep));
    TiffFacts t = tiff_facts(tif16);
    EXPECT_EQ(t.bits, 16);
    // In TIFF, compression 5 is LZW.
    EXPECT_EQ(t.compression, 5);
    EXPECT_EQ(t.width, 301u);
    // This job sets no ppi, so the default of 300 must reach the file.
    EXPECT_FLOAT_EQ(t.x_resolution, 300.0f);
    const auto tiff_meta = testing::read_metadata(tif16);
    EXPECT_EQ(tiff_meta.at("Exif.Image.Make"), "Canon");
    // EXIF stores the f-number as a fraction, and 14/5 is f/2.8.
    EXPECT_EQ(tiff_meta.at("Exif.Photo.FNumber"), "14/5");

    const auto tif_caps = dir / "d.tiff";
    ASSERT_FALSE(export_with(src, tif_caps, "TIFF", "0", deep_caps));
    t = tiff_facts(tif_caps);
    EXPECT_EQ(t.bits, 16);
    // Compression 1 means uncompressed. Unlike the format name, the compression name is matched by
    // exact case, and "LZW" falls back to none without an error.
    EXPECT_EQ(t.compression, 1);
    EXPECT_FLOAT_EQ(t.x_resolution, 600.0f);

    // JPEG and HEIC stay 8-bit with bit depth 16.
    const auto jpg = dir / "e.jpeg";
    ASSERT_FALSE(export_with(src, jpg, "JPEG", "0", deep));
    EXPECT_EQ(cv::imread(jpg.string(), cv::IMREAD_UNCHANGED).depth(), CV_8U);

    const auto heic = dir / "f.heic";
    // The format argument is "heif" while the file name ends in .heic. Both spellings of the
    // format lead to the same encoder.
    ASSERT_FALSE(export_with(src, heic, "heif", "0", deep));
    const HeifFacts h = heif_facts(heic);
    EXPECT_EQ(h.width, 301);
    EXPECT_EQ(h.height, 201);
    EXPECT_EQ(h.luma_bits, 8);
    // The block must begin with the little-endian TIFF header. The length is passed explicitly
    // because the literal contains a zero byte, at which the plain constructor would stop.
    EXPECT_EQ(h.exif.substr(0, 4), std::string("II*\0", 4));
    EXPECT_NE(h.exif.find("EOS R6"), std::string::npos);
    // The tool reads its own HEIC output's EXIF back.
    const auto heic_props = read_image_properties(heic);
    ASSERT_TRUE(heic_props.has_value());
    ASSERT_NE(heic_props->dict(pk::kTIFFDictionary), nullptr);
    EXPECT_EQ(std::get<std::string>(heic_props->dict(pk::kTIFFDictionary)->at(pk::kTIFFModel)),
              "EOS R6");
    EXPECT_EQ(std::get<double>(*heic_props->find(pk::kDPIWidth)), 300.0);
}

// Random noise compresses badly, so the picture is far above the limit at quality 90 and the
// search has to lower the quality.
TEST(ExportRun, SizeLimitSearchAndItsFailures) {
    TempDir dir;
    const auto src = dir / "noise.jpg";
    cv::Mat noise(600, 900, CV_8UC3);
    // The upper bound of randu is exclusive, so this covers every 8-bit value from 0 to 255.
    cv::randu(noise, 0, 256);
    testing::write_jpeg(src, noise, 95);
    const auto out = dir / "out.jpg";

    const auto fits = export_job(dir, "fits.json", R"({"limit_file_size_kb":60})");
    ASSERT_FALSE(export_with(src, out, "jpg", "0", fits));
    const auto size = std::filesystem::file_size(out);
    // A KB is 1024 bytes here, so the limit of 60 is 61,440 bytes.
    EXPECT_LE(size, 60u * 1024u);
    EXPECT_GT(size, 30u * 1024u);  // the search keeps the best quality that fits

    // Nothing fits: the destination keeps what it held.
    testing::write_bytes(out, "previous");
    const auto tiny = export_job(dir, "tiny.json", R"({"limit_file_size_kb":1})");
    auto failure = export_with(src, out, "jpg", "0", tiny);
    ASSERT_TRUE(failure);
    // The message names just the file, not its folder, and repeats the limit from the job.
    EXPECT_EQ(failure->message, "cannot fit out.jpg under 1 KB");
    EXPECT_EQ(testing::read_bytes(out), "previous");
    // Quality 1 leaves nothing lower to try, so the first result that is too large is already
    // final. The format argument picks HEIC although the destination is called out.jpg.
    failure = run_export({"tavo-vision-cull", "export", src, out, "heic", "0", "1", tiny});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "cannot fit out.jpg under 1 KB");

    // PNG never applies the limit.
    EXPECT_FALSE(export_with(src, dir / "out.png", "png", "0", tiny));
}

// Each failure happens at a different stage: reading the source, encoding, and writing. The
// destination seeded with "previous" must be untouched after the ones aimed at it.
TEST(ExportRun, FailuresLeaveTheDestinationAlone) {
    TempDir dir;
    const auto src = dir / "src.jpg";
    testing::write_tagged_jpeg(src, 64, 48);
    const auto job = export_job(dir, "job.json", "{}");
    const auto out = dir / "out.jpg";
    testing::write_bytes(out, "previous");

    const auto missing = dir / "missing.jpg";
    // The first failure goes through the real program to check the exit status and the "export
    // failed: " prefix and line end that it adds. The in-process calls below return the bare
    // message.
    auto r = testing::run_tool({"export", missing.string(), out.string(), "jpg", "0", "90", job});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "export failed: cannot read " + missing.string() + "\n");

    const auto not_image = dir / "note.txt";
    // A file that exists but is no image gives the same message as a missing one.
    testing::write_bytes(not_image, "not a photo");
    auto f = export_with(not_image, out, "jpg", "0", job);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "cannot read " + not_image.string());

    // Metadata too large for a JPEG segment fails the encoding rather than being dropped.
    const std::string huge = R"({"metadata_edits":{"caption":")" + std::string(70000, 'c') + "\"}}";
    f = export_with(src, out, "jpg", "0", export_job(dir, "huge.json", huge));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "JPG encoding failed");

    const auto nowhere = dir / "no-such-folder" / "out.jpg";
    f = export_with(src, nowhere, "jpg", "0", job);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "cannot write " + nowhere.string() + ": No such file or directory");
    EXPECT_EQ(testing::read_bytes(out), "previous");
    // The export must not create missing folders on its way to the failure.
    EXPECT_FALSE(std::filesystem::exists(nowhere.parent_path()));
}

// Builds a job with both metadata members, since the decoder refuses a metadata object that lacks
// one. The edits are inserted as raw JSON and must therefore be a complete object. When they are
// empty the key is left out altogether.
std::string mode_job(const std::string& mode, bool remove_location, const std::string& edits = "") {
    std::string json = R"({"metadata":{"mode":")" + mode + R"(","remove_location":)" +
                       (remove_location ? "true" : "false") + "}";
    if (!edits.empty()) json += R"(,"metadata_edits":)" + edits;
    return json + "}";
}

TEST(ExportRun, MetadataModesOnTheOutput) {
    TempDir dir;
    const auto src = dir / "src.jpg";
    testing::write_tagged_jpeg(src, 120, 80);
    struct Case {
        const char* mode;
        bool remove_location;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"none",
         false,
         {"Exif.Image.Orientation"},
         {"Exif.Image.Make", "Exif.Image.Copyright", "Exif.GPSInfo.GPSLatitude",
          "Iptc.Application2.Copyright", "Exif.Photo.UserComment"}},
        {"copyright",
         false,
         {"Exif.Image.Copyright", "Iptc.Application2.Copyright"},
         {"Exif.Image.Make", "Exif.Image.Artist", "Exif.Photo.FNumber", "Exif.GPSInfo.GPSLatitude",
          "Iptc.Application2.City", "Iptc.Application2.Byline"}},
        {"copyright_contact",
         false,
         {"Exif.Image.Copyright", "Exif.Image.Artist", "Iptc.Application2.Byline"},
         {"Exif.Image.Make", "Exif.GPSInfo.GPSLatitude", "Iptc.Application2.City",
          "Iptc.Application2.Keywords"}},
        {"all_except_camera",
         false,
         {"Exif.Photo.DateTimeOriginal", "Exif.GPSInfo.GPSLatitude", "Iptc.Application2.City",
          "Exif.Image.Copyright"},
         {"Exif.Image.Make", "Exif.Image.Model", "Exif.Image.Software", "Exif.Photo.FNumber"}},
        {"all",
         false,
         {"Exif.Image.Make", "Exif.Photo.FNumber", "Exif.GPSInfo.GPSLatitude",
          "Iptc.Application2.City", "Xmp.dc.rights"},
         {}},
        {"all",
         true,
         {"Exif.Image.Make", "Iptc.Application2.Copyright"},
         {"Exif.GPSInfo.GPSLatitude", "Iptc.Application2.City", "Xmp.photoshop.City"}},
    };
    for (const Case& c : cases) {
        // The label tells apart the two "all" rows, which differ just in location removal.
        SCOPED_TRACE(std::string(c.mode) + (c.remove_location ? " +remove_location" : ""));
        const auto job = export_job(dir, "job.json", mode_job(c.mode, c.remove_location));
        const auto out = dir / "out.jpg";
        ASSERT_FALSE(export_with(src, out, "jpg", "0", job));
        const auto meta = testing::read_metadata(out);
        EXPECT_EQ(meta.at("Exif.Image.Orientation"), "1");
        // Presence is tested by key alone, so these rows say nothing about the values.
        for (const auto& key : c.present) EXPECT_EQ(meta.count(key), 1u) << key;
        for (const auto& key : c.absent) EXPECT_EQ(meta.count(key), 0u) << key;
    }
}

// The source is a plain gradient without these tags, so what is found in the output comes from the
// edits.
TEST(ExportRun, EditsAreWrittenInAllMode) {
    TempDir dir;
    const auto src = dir / "src.jpg";
    testing::write_jpeg(src, testing::gradient_rgb(100, 80));
    const auto out = dir / "out.jpg";
    // The list mixes good values with ones that must be dropped or cleaned: a latitude beyond 90
    // degrees, keywords that are blank or empty, and a creator with spaces around the name.
    const std::string edits =
        R"({"date_time_original":"2024-05-01T14:30:00.000Z","gps_lat":91,"gps_lon":10.5,)"
        R"("keywords":[" ",""],"creator":" An ","copyright":"(c) An","title":"Dance",)"
        R"("aperture":1.8,"shutter":"1/250","iso":800,"lens_model":"50mm"})";
    ASSERT_FALSE(export_with(src, out, "jpg", "0",
                             export_job(dir, "job.json", mode_job("all", false, edits))));
    auto meta = testing::read_metadata(out);
    EXPECT_EQ(meta.at("Exif.Photo.DateTimeOriginal"), "2024:05:01 14:30:00");
    // One edited date fills several fields, each in its own notation. EXIF uses colons, IPTC
    // splits the date from the time, and XMP uses the ISO form. The fraction of a second is
    // dropped, and the Z becomes +00:00 in the IPTC time.
    EXPECT_EQ(meta.at("Exif.Photo.DateTimeDigitized"), "2024:05:01 14:30:00");
    EXPECT_EQ(meta.at("Iptc.Application2.DateCreated"), "2024-05-01");
    EXPECT_EQ(meta.at("Iptc.Application2.TimeCreated"), "14:30:00+00:00");
    EXPECT_EQ(meta.count("Exif.GPSInfo.GPSLatitude"), 0u);  // latitude 91 is not written
    // The refused latitude does not take the longitude with it. A positive 10.5 is written as
    // east.
    EXPECT_EQ(meta.at("Exif.GPSInfo.GPSLongitudeRef"), "E");
    // Both keywords are blank after trimming, so no keyword entry is written at all.
    EXPECT_EQ(meta.count("Iptc.Application2.Keywords"), 0u);
    // The creator is trimmed here, not in decoding, and the same name goes to IPTC, EXIF and XMP.
    EXPECT_EQ(meta.at("Iptc.Application2.Byline"), "An");
    EXPECT_EQ(meta.at("Exif.Image.Artist"), "An");
    EXPECT_EQ(meta.at("Xmp.dc.creator"), "An");
    EXPECT_EQ(meta.at("Exif.Image.Copyright"), "(c) An");
    EXPECT_EQ(meta.at("Iptc.Application2.ObjectName"), "Dance");
    // 1.8 is written as the reduced fraction 9/5.
    EXPECT_EQ(meta.at("Exif.Photo.FNumber"), "9/5");
    EXPECT_EQ(meta.at("Exif.Photo.ISOSpeedRatings"), "800");
    EXPECT_EQ(meta.at("Exif.Photo.LensModel"), "50mm");
    EXPECT_EQ(meta.at("Xmp.exif.DateTimeOriginal"), "2024-05-01T14:30:00");

    // Other modes ignore the edits; location removal drops edited coordinates too.
    ASSERT_FALSE(export_with(src, out, "jpg", "0",
                             export_job(dir, "job.json", mode_job("copyright", false, edits))));
    meta = testing::read_metadata(out);
    EXPECT_EQ(meta.count("Exif.Image.Copyright"), 0u);
    EXPECT_EQ(meta.count("Exif.Photo.DateTimeOriginal"), 0u);
    ASSERT_FALSE(export_with(src, out, "jpg", "0",
                             export_job(dir, "job.json", mode_job("all", true, edits))));
    meta = testing::read_metadata(out);
    EXPECT_EQ(meta.count("Exif.GPSInfo.GPSLongitude"), 0u);
    // Edits that have nothing to do with the place still apply when the location is removed.
    EXPECT_EQ(meta.at("Exif.Image.Artist"), "An");
}

// The rendering carries no tags, so metadata is drawn from two fallbacks in order: first the
// camera file named by source_path, then the facts in source_exif.
TEST(ExportRun, CameraFileFactsFillWhatTheRenderingLacks) {
    TempDir dir;
    const auto camera = dir / "camera.jpg";
    testing::write_tagged_jpeg(camera, 60, 40);
    const auto rendering = dir / "render.jpg";
    testing::write_jpeg(rendering, testing::gradient_rgb(300, 200));
    const auto out = dir / "out.jpg";
    const std::string job = R"({"source_path":")" + camera.string() +
                            R"(","source_exif":{"make":"Nikon","iso":100,"lens_model":"35mm",)"
                            R"("date_time_original":"2020:02:03 04:05:06"}})";
    ASSERT_FALSE(export_with(rendering, out, "jpg", "0", export_job(dir, "job.json", job)));
    const auto meta = testing::read_metadata(out);
    // Borrowed from the camera file; the job's facts fill only missing keys.
    EXPECT_EQ(meta.at("Exif.Image.Make"), "Canon");
    EXPECT_EQ(meta.at("Exif.Photo.DateTimeOriginal"), "2023:01:02 03:04:05");
    EXPECT_EQ(meta.at("Exif.Photo.ISOSpeedRatings"), "100");
    EXPECT_EQ(meta.at("Exif.Photo.LensModel"), "35mm");
    EXPECT_EQ(meta.at("Exif.GPSInfo.GPSLatitudeRef"), "N");
    EXPECT_EQ(meta.at("Iptc.Application2.City"), "Hue");

    // A camera file that cannot be read is passed over.
    const std::string lost = R"({"source_path":")" + (dir / "gone.cr3").string() +
                             R"(","source_exif":{"make":"Nikon"}})";
    ASSERT_FALSE(export_with(rendering, out, "jpg", "0", export_job(dir, "job.json", lost)));
    // With no camera file to read, the job's own make is used, and the export still succeeds.
    EXPECT_EQ(testing::read_metadata(out).at("Exif.Image.Make"), "Nikon");
}

TEST(ExportRun, UnicodeCommentIsPatchedOrWrittenPlain) {
    TempDir dir;
    const auto src = dir / "src.jpg";
    testing::write_tagged_jpeg(src, 90, 60);
    const std::string comment = "Ảnh cưới";
    // The comment is given with a space on each side, while the expected bytes have none, so
    // trimming is tested too.
    const auto job =
        export_job(dir, "job.json", mode_job("all", false, R"({"comment":" Ảnh cưới "})"));
    // UTF-16 little-endian code units of the comment, behind the Unicode character code.
    const std::string expected_le = std::string("UNICODE\0", 8) + std::string(
                                                                      "\xA2\x1E"
                                                                      "n\0h\0 \0c\0\xB0\x01\xDB\x1E"
                                                                      "i\0",
                                                                      16);

    for (const char* format : {"jpg", "png"}) {
        SCOPED_TRACE(format);
        const auto out = dir / (std::string("out.") + format);
        ASSERT_FALSE(export_with(src, out, format, "0", job));
        const std::string bytes = testing::read_bytes(out);
        // The raw bytes are searched because the byte order and the 8-byte character code matter
        // here, and a metadata reader would hide them.
        EXPECT_NE(bytes.find(expected_le), std::string::npos);
        // A placeholder stands in for the comment during encoding. None of it may remain once the
        // real text is in place.
        EXPECT_EQ(bytes.find("TavoUnicode"), std::string::npos);
        EXPECT_NE(bytes.find(comment), std::string::npos);  // in the XMP packet
        const auto meta = testing::read_metadata(out);
        // XMP holds the comment as text with a language, hence the x-default label in front of it.
        EXPECT_EQ(meta.at("Xmp.exif.UserComment"), "lang=\"x-default\" " + comment);
    }
    // A big-endian EXIF source gives the same output: the encoder writes its own EXIF block.
    const auto motorola = dir / "mm.jpg";
    testing::write_tagged_jpeg(motorola, 90, 60, true);
    const auto from_mm = dir / "from-mm.jpg";
    ASSERT_FALSE(export_with(motorola, from_mm, "jpg", "0", job));
    EXPECT_NE(testing::read_bytes(from_mm).find(expected_le), std::string::npos);
    EXPECT_EQ(testing::read_metadata(from_mm).at("Exif.Image.Make"), "Canon");

    // TIFF carries the placeholder in its XMP as well, so the patch does not apply and the
    // comment is written as plain text.
    const auto tif = dir / "out.tif";
    ASSERT_FALSE(export_with(src, tif, "tiff", "0", job));
    // The EXIF field begins with an 8-byte character code, ASCII padded with zeros, and the
    // comment follows as its UTF-8 bytes.
    EXPECT_EQ(testing::raw_exif(tif, "Exif.Photo.UserComment"),
              std::string("ASCII\0\0\0", 8) + comment);
    // Checks the whole file, so a placeholder left in the XMP would be found as well.
    EXPECT_EQ(testing::read_bytes(tif).find("TavoUnicode"), std::string::npos);
}

}  // namespace
}  // namespace tavo::vision_cull
