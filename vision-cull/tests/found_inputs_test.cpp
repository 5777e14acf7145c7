// Inputs that once broke the tool, and the failures every export and retag must report as one
// line: damaged files, pictures that declare more pixels than can be decoded, library errors.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <new>

#include "test_support.hpp"
#include "vision-cull/cli.hpp"
#include "vision-cull/export/watermark.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/text_raster.hpp"

namespace tavo::vision_cull {
namespace {

using testing::TempDir;

std::filesystem::path found(const std::string& name) {
    return std::filesystem::path(TAVO_VISION_FOUND_DIR) / name;
}

// Tests that let the tool rewrite a photo work on this copy; the stored sample from found is only
// read.
std::filesystem::path copy_found(const TempDir& dir, const std::string& name) {
    const auto to = dir / name;
    testing::write_bytes(to, testing::read_bytes(found(name)));
    return to;
}

// The name is fixed, so a second job in the same folder replaces the first.
std::string write_job(const TempDir& dir, const std::string& json) {
    const auto path = dir / "job.json";
    testing::write_bytes(path, json);
    return path.string();
}

TEST(OneLine, LineBreaksAndTabsBecomeOneBlank) {
    // A run of mixed breaks and blanks counts as one: the newline and the blank before "in
    // function" leave a single blank. Runs at either end vanish altogether.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"OpenCV(4.6.0) x.cpp:12: error: (-215)\n in function 'f'\n",
         "OpenCV(4.6.0) x.cpp:12: error: (-215) in function 'f'"},
        {"\r\n\tlead and trail \n", "lead and trail"},
        {"a\n\n\nb", "a b"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(one_line(in), out) << in;
}

// CV_Error throws cv::Exception, so no return is needed. This function and the three after it
// share the signature that run_export_like takes, and stand in for an export or a retag.
std::optional<ExportFailure> throws_cv(const std::vector<std::string>&) {
    CV_Error(cv::Error::StsNoMem, "Failed to allocate 8300000000 bytes");
}
std::optional<ExportFailure> throws_bad_alloc(const std::vector<std::string>&) {
    throw std::bad_alloc();
}
std::optional<ExportFailure> fails_on_two_lines(const std::vector<std::string>&) {
    return ExportFailure{"first\nsecond"};
}
std::optional<ExportFailure> succeeds(const std::vector<std::string>&) { return std::nullopt; }

TEST(ExportFailureLine, AnythingThrownEndsInOneLineAndStatusOne) {
    struct Case {
        std::optional<ExportFailure> (*run)(const std::vector<std::string>&);
        const char* prefix;
        int status;
        std::string starts;  // empty: nothing written
    };
    // The cases cover a library exception, an exception reported in fixed words, a returned
    // failure whose text spans two lines, and a success. The prefix is the caller's, which is why
    // the second case reads "retag failed".
    const Case cases[] = {
        {throws_cv, "export failed: ", 1, "export failed: OpenCV"},
        {throws_bad_alloc, "retag failed: ", 1, "retag failed: out of memory"},
        {fails_on_two_lines, "export failed: ", 1, "export failed: first second"},
        {succeeds, "export failed: ", 0, ""},
    };
    for (const auto& c : cases) {
        testing::CaptureIo io;
        EXPECT_EQ(run_export_like(c.run, {"tavo-vision-cull", "export"}, c.prefix, io), c.status);
        // rfind with position 0 can match only at the start, so this is a prefix test. An empty
        // prefix matches whatever was written, hence the separate check for silence below.
        EXPECT_EQ(io.err.rfind(c.starts, 0), 0u) << io.err;
        if (c.starts.empty()) {
            EXPECT_TRUE(io.err.empty());
        } else {
            // One newline in all, and that one at the end, means that the message is a single
            // complete line.
            EXPECT_EQ(std::count(io.err.begin(), io.err.end(), '\n'), 1) << io.err;
            EXPECT_EQ(io.err.back(), '\n');
        }
        EXPECT_TRUE(io.out.empty());
    }
}

TEST(Watermark, OnlyThePartOverThePictureIsRendered) {
    // A very long line at a large scale: the mask stays the size of the picture and its
    // shadow's reach, however long the text is.
    const std::string long_text(6300, 'W');
    // The window is measured from the text's origin on the baseline, with y pointing down.
    // Starting at (-40, -300), it puts the origin at column 40 and the baseline at row 300 of the
    // mask, as checked below.
    const cv::Rect window(-40, -300, 400, 320);
    auto line =
        rasterize_text_line(long_text, "Helvetica Neue", 200.0, [&](const TextLineMetrics& m) {
            // The callback is given the width of the whole line, here more than 315000 pixels,
            // although the mask it asks for has only 400 columns.
            EXPECT_GT(m.width, 6300.0 * 50);
            return window;
        });
    ASSERT_TRUE(line);
    EXPECT_EQ(line->coverage.cols, window.width);
    EXPECT_EQ(line->coverage.rows, window.height);
    EXPECT_DOUBLE_EQ(line->origin_x, 40.0);
    EXPECT_DOUBLE_EQ(line->baseline_y, 300.0);
    EXPECT_GT(cv::countNonZero(line->coverage), 0);

    // The window holds exactly the pixels of the whole line at the same place.
    auto whole = rasterize_text_line("Tavo Studio", "Helvetica Neue", 40.0);
    auto part =
        rasterize_text_line("Tavo Studio", "Helvetica Neue", 40.0,
                            [](const TextLineMetrics&) { return cv::Rect(10, -30, 90, 40); });
    ASSERT_TRUE(whole && part);
    // Moves the same window into the full mask's coordinates by adding that mask's origin. With an
    // origin at column 4 and a baseline at row 38, for example, it would start at column 14 and
    // row 8.
    const cv::Rect in_whole(static_cast<int>(whole->origin_x) + 10,
                            static_cast<int>(whole->baseline_y) - 30, 90, 40);
    EXPECT_EQ(cv::norm(whole->coverage(in_whole), part->coverage, cv::NORM_INF), 0.0);

    // The long mark at scale 5 on a small picture: drawn, visible, and cheap.
    ExportWatermark mark;
    mark.enabled = true;
    mark.text = std::string(6300, 'x');
    mark.scale = 5.0;
    mark.position = "bottom_left";
    cv::Mat picture(300, 400, CV_8UC3, cv::Scalar(60, 60, 60));
    draw_watermark(mark, picture);
    // reshape(1) lays the three channels out as single values, since countNonZero takes one
    // channel only. The background is 60 throughout, so a value above 200 can come only from the
    // mark.
    EXPECT_GT(cv::countNonZero(picture.reshape(1) > 200), 0);
}

TEST(FoundInputs, RetagLeavesAnUndecodableFileAsItWas) {
    TempDir dir;
    const auto photo = copy_found(dir, "vision-retag-rewrites-undecodable.jpg");
    // Read before the tool runs, so that the comparison at the end shows even a rewrite that keeps
    // the picture but changes other bytes.
    const std::string before = testing::read_bytes(photo);
    const auto job = write_job(dir, R"({"metadata":{"mode":"none","remove_location":false}})");
    const auto r = testing::run_tool({"retag", photo.string(), job});
    EXPECT_EQ(r.status, 1);
    // The whole of the error output is compared, so an extra line from a library would fail the
    // test as well.
    EXPECT_EQ(r.err, "retag failed: cannot read " + photo.string() + "\n");
    EXPECT_EQ(testing::read_bytes(photo), before);
}

TEST(FoundInputs, GarbageExifIsDroppedSoThePhotoExportsAndRetags) {
    TempDir dir;
    const auto photo = copy_found(dir, "vision-export-garbage-exif-app1.jpg");
    const auto out = dir / "out.jpg";
    const auto job = write_job(dir, R"({"metadata":{"mode":"none","remove_location":false}})");
    auto r = testing::run_tool({"export", photo.string(), out.string(), "jpg", "0", "90", job});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    auto exported = decode_thumbnail(out, 0, false, false);
    ASSERT_TRUE(exported);
    // Must be decoded before the retag below, which overwrites this file; its pixels are the
    // reference for the rewritten photo. Both decodes use the same arguments, so their sizes can
    // be compared.
    auto source = decode_thumbnail(photo, 0, false, false);
    ASSERT_TRUE(source);
    EXPECT_EQ(exported->width(), source->width());
    EXPECT_EQ(exported->height(), source->height());

    r = testing::run_tool({"retag", photo.string(), job});
    EXPECT_EQ(r.status, 0) << r.err;
    // The rewritten file reads cleanly: the garbage block is gone and the pixels are kept.
    auto retagged = decode_thumbnail(photo, 0, false, false);
    ASSERT_TRUE(retagged);
    // A largest difference of zero means that no pixel value moved, which encoding the JPEG anew
    // would not normally achieve.
    EXPECT_EQ(cv::norm(retagged->pixels, source->pixels, cv::NORM_INF), 0.0);
    // The photo has been rewritten by now, so the bytes to look for come from the stored sample:
    // 32 of them, from offset 10, must not occur anywhere in the new file.
    const std::string bytes = testing::read_bytes(photo);
    EXPECT_EQ(bytes.find(
                  testing::read_bytes(found("vision-export-garbage-exif-app1.jpg")).substr(10, 32)),
              std::string::npos);
}

TEST(FoundInputs, PicturesPastThePixelLimitAreRefusedFromTheirHeader) {
    TempDir dir;
    // A real small JPEG whose frame header is made to declare 32767 x 32767 pixels.
    const auto small = dir / "small.jpg";
    testing::write_jpeg(small, testing::gradient_rgb(32, 24));
    std::string jpeg = testing::read_bytes(small);
    // FF C0 marks a baseline frame header. After the marker come two bytes of length and one of
    // sample precision, so the height starts at offset 5 and the width at offset 7, each with its
    // high byte first.
    const std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    for (const std::size_t at : {sof + 5, sof + 7}) {
        // 0x7F then 0xFF reads as 32767. Only the declared size changes; the compressed data is
        // still that of a 32 x 24 picture.
        jpeg[at] = '\x7F';
        jpeg[at + 1] = '\xFF';
    }
    const auto huge_jpeg = dir / "huge.jpg";
    testing::write_bytes(huge_jpeg, jpeg);

    struct Case {
        std::filesystem::path path;
        std::string refusal;  // empty: decodes
    };
    // The declared sizes come to 400 and about 1074 megapixels. small.jpg is the control: the
    // altered bytes went to huge.jpg, so it still decodes and must leave the refusal empty.
    const Case cases[] = {
        {found("vision-png-bomb-20000x20000.png"),
         "20000x20000 pixels is more than the limit of 250 megapixels"},
        {huge_jpeg, "32767x32767 pixels is more than the limit of 250 megapixels"},
        {small, ""},
    };
    for (const auto& c : cases) {
        std::string refusal;
        const auto image = decode_thumbnail(c.path, 256, false, true, &refusal);
        EXPECT_EQ(refusal, c.refusal) << c.path;
        EXPECT_EQ(image.has_value(), c.refusal.empty()) << c.path;
    }
}

TEST(FoundInputs, AnalysisNamesARefusedPhotoAndAnalysesTheRest) {
    TempDir dir;
    const auto folder = dir / "shoot";
    std::filesystem::create_directories(folder);
    TempDir cache;
    const auto bomb = folder / "bomb.png";
    testing::write_bytes(bomb, testing::read_bytes(found("vision-png-bomb-20000x20000.png")));
    testing::write_jpeg(folder / "fine.jpg", testing::gradient_rgb(64, 48));
    const auto r = testing::run_tool({"analyze", folder.string()},
                                     {{"TAVO_CACHE_DIR", cache.path().string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    // A refused photo gives two messages, the reason with its path and then the general "cannot
    // decode" one, while the exit status stays 0.
    EXPECT_NE(r.err.find(bomb.string() +
                         ": 20000x20000 pixels is more than the limit of 250 megapixels\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cannot decode " + bomb.string() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("\"file_name\":\"fine.jpg\""), std::string::npos) << r.out;
    // The refused photo still has a record in the output, so a reader of the records cannot take a
    // listed file for a decoded one.
    EXPECT_NE(r.out.find("\"file_name\":\"bomb.png\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"width\":64"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavo::vision_cull
