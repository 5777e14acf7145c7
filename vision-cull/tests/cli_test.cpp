// The program's command line, run as a child process.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "vision-cull/cli.hpp"
#include "vision-cull/image.hpp"

namespace tavo::vision_cull {
namespace {

using testing::ProcessResult;
using testing::run_tool;
using testing::TempDir;

// The same dispatch as the program, in this process: for the tables of cases. The binary
// itself is run for what only a process shows (streams and exit status).
ProcessResult run_here(std::vector<std::string> args) {
    // run_cli is given the program name as its first element, the way a main function receives it,
    // so the case lists hold just the words typed after the name. An empty list still arrives as
    // one element.
    args.insert(args.begin(), "tavo-vision-cull");
    testing::CaptureIo io;
    CliOptions options;
    // run_cli executes inside the test runner here, so it is told to leave stop signals to the
    // runner.
    options.handle_stop_signals = false;
    ProcessResult r;
    r.status = run_cli(args, io, options);
    r.out = io.out;
    r.err = io.err;
    return r;
}

// 2400 x 1200 stored with orientation 6: upright it is 1200 x 2400.
std::filesystem::path turned_photo(const TempDir& dir) {
    const auto path = dir / "turned.jpg";
    testing::write_jpeg(path, testing::gradient_rgb(2400, 1200));
    // The tag changes only how the picture is to be shown. The stored pixels stay 2400 x 1200,
    // which is the shape the --sensor cases expect to get back.
    testing::set_exif(path, {{"Exif.Image.Orientation", "6"}});
    return path;
}

// Measures the pixels as stored and ignores any orientation tag in the output. If the tag were
// honoured, a preview that was left unturned but still tagged would measure as upright and pass.
// The result is width by height.
cv::Size jpeg_size(const std::string& bytes) {
    std::vector<std::uint8_t> buf(bytes.begin(), bytes.end());
    cv::Mat m = cv::imdecode(buf, cv::IMREAD_UNCHANGED | cv::IMREAD_IGNORE_ORIENTATION);
    return m.size();
}

// A command with too few operands, an unknown word and a known word in the wrong case all end the
// same way: status 0 and two empty streams. Export and retag differ, as they report their usage
// and end with 1.
TEST(Cli, UnmatchedCommandLinesEndQuietlyWithSuccess) {
    const std::vector<std::vector<std::string>> lines = {{},
                                                         {"preview"},
                                                         {"rgb"},
                                                         {"faces"},
                                                         {"analyze"},
                                                         {"unknown", "x", "y"},
                                                         {"PREVIEW", "x.jpg"}};
    for (const auto& args : lines) {
        const ProcessResult r = run_here(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // Two of the cases again through the binary, since an in-process call cannot show the real
    // exit status and streams.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"preview"}}) {
        const ProcessResult r = run_tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// The number limits the long edge and the other side follows. The upright photo is 1200 x 2400, so
// 400 divides both sides by 6 and gives 200 x 400. With --sensor the same limit applies to 2400 x
// 1200 and gives 400 x 200.
TEST(Cli, PreviewSizesAndOrientation) {
    TempDir dir;
    const auto photo = turned_photo(dir);
    struct Case {
        std::vector<std::string> operands;
        cv::Size size;
    } cases[] = {
        {{}, {800, 1600}},                        // default 1600, upright
        {{"abc"}, {800, 1600}},                   // not a number: default
        {{"99999999999999999999"}, {800, 1600}},  // out of range: default
        {{"--sensor"}, {1600, 800}},              // not turned
        {{"1600", "--sensor"}, {1600, 800}},
        {{"400"}, {200, 400}},
        {{"+400", "--sensor"}, {400, 200}},
        {{"5000"}, {1200, 2400}},  // never enlarged
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"preview", photo.string()};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        const ProcessResult r = run_here(args);
        ASSERT_EQ(r.status, 0) << ::testing::PrintToString(c.operands) << r.err;
        EXPECT_EQ(r.err, "");
        // The next two checks index into the output, so the test must stop here when it is shorter
        // than two bytes.
        ASSERT_GE(r.out.size(), 2u);
        // FF D8 opens every JPEG. The cast is needed because plain char may be signed, and 0xFF
        // would then compare as -1.
        EXPECT_EQ(static_cast<unsigned char>(r.out[0]), 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(r.out[1]), 0xD8);
        EXPECT_EQ(jpeg_size(r.out), c.size) << ::testing::PrintToString(c.operands);
    }
    // The program writes the same bytes on its standard output and nothing else.
    const ProcessResult process = run_tool({"preview", photo.string(), "400"});
    EXPECT_EQ(process.status, 0);
    EXPECT_EQ(process.err, "");
    // Comparing whole outputs relies on the encoder giving identical bytes for identical input in
    // both runs.
    EXPECT_EQ(process.out, run_here({"preview", photo.string(), "400"}).out);
}

// The output is bare samples, three bytes a pixel with no header, so its length alone tells the
// side of the square: 192 bytes is 8 * 8 * 3.
TEST(Cli, RgbSamples) {
    TempDir dir;
    // One flat colour survives both JPEG compression and stretching almost unchanged, so the first
    // byte can be compared with the first channel, 200, within 3 levels.
    testing::write_jpeg(dir / "tiny.jpg", cv::Mat(4, 4, CV_8UC3, cv::Scalar(200, 100, 50)));
    testing::write_jpeg(dir / "wide.jpg", testing::gradient_rgb(600, 400));

    ProcessResult tiny = run_here({"rgb", (dir / "tiny.jpg").string()});
    ASSERT_EQ(tiny.status, 0);
    EXPECT_EQ(tiny.out.size(), 192u);  // stretched to 8 x 8
    EXPECT_NEAR(static_cast<unsigned char>(tiny.out[0]), 200, 3);

    // Default 96: the 192-pixel thumbnail is squeezed into 96 x 96.
    ProcessResult wide = run_here({"rgb", (dir / "wide.jpg").string()});
    ASSERT_EQ(wide.status, 0);
    EXPECT_EQ(wide.out.size(), 96u * 96u * 3u);
    ProcessResult sized = run_here({"rgb", (dir / "wide.jpg").string(), "50"});
    EXPECT_EQ(sized.out.size(), 50u * 50u * 3u);
    // A negative number is accepted as a number and raised to the smallest side, 8. It does not
    // fall back to the default of 96.
    ProcessResult negative = run_here({"rgb", (dir / "wide.jpg").string(), "-5"});
    EXPECT_EQ(negative.status, 0);
    EXPECT_EQ(negative.out.size(), 8u * 8u * 3u);
    // This is the largest signed 64-bit value, so it still parses as a number and the request
    // itself fails, silently and with status 1. The 20-digit operand in the preview cases does not
    // fit 64 bits and gets the default instead.
    ProcessResult overflowing =
        run_here({"rgb", (dir / "wide.jpg").string(), "9223372036854775807"});
    EXPECT_EQ(overflowing.status, 1);
    EXPECT_EQ(overflowing.out, "");
    EXPECT_EQ(overflowing.err, "");
}

// Reads two 32-bit numbers, low byte first, whatever the byte order of the machine. A width of 160
// arrives as A0 00 00 00; without the cast to unsigned char, a signed A0 would fill the upper bits
// with ones. The caller must have checked that at least 8 bytes are there.
std::pair<std::uint32_t, std::uint32_t> header(const std::string& out) {
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(out[at])) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(out[at + 1])) << 8) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(out[at + 2])) << 16) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(out[at + 3])) << 24);
    };
    return {u32(0), u32(4)};
}

// Unlike rgb, this command keeps the photo's proportions, so a reader needs the size to find the
// rows. The number is the long edge, 160 by default: 1200 x 2400 becomes 80 x 160.
TEST(Cli, RgbSizedWritesItsSizeFirst) {
    TempDir dir;
    const auto photo = turned_photo(dir);
    struct Case {
        std::vector<std::string> operands;
        std::uint32_t w;
        std::uint32_t h;
    } cases[] = {
        {{}, 80, 160},
        {{"--sensor"}, 160, 80},
        {{"1000"}, 500, 1000},
        {{"abc"}, 80, 160},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"rgb-sized", photo.string()};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        const ProcessResult r = run_here(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_GE(r.out.size(), 8u);
        const auto [w, h] = header(r.out);
        EXPECT_EQ(w, c.w) << ::testing::PrintToString(c.operands);
        EXPECT_EQ(h, c.h) << ::testing::PrintToString(c.operands);
        // The exact total shows that rows are not padded: 80 x 160 gives 8 + 38400 = 38408 bytes.
        // The cast makes the product a std::size_t, so it does not wrap at 32 bits.
        EXPECT_EQ(r.out.size(), 8u + static_cast<std::size_t>(w) * h * 3u);
    }
}

// An empty file, a file that is no image and a path that does not exist must look the same to the
// caller. The status is the only sign of failure.
TEST(Cli, UnreadableFilesEndWithStatusOneAndNoOutput) {
    TempDir dir;
    testing::write_bytes(dir / "empty.jpg", "");
    testing::write_bytes(dir / "text.jpg", "hello\n");
    for (const char* name : {"empty.jpg", "text.jpg", "missing.jpg"}) {
        for (const char* command : {"preview", "rgb", "rgb-sized", "faces"}) {
            const ProcessResult r = run_here({command, (dir / name).string()});
            EXPECT_EQ(r.status, 1) << command << " " << name;
            EXPECT_EQ(r.out, "") << command << " " << name;
            EXPECT_EQ(r.err, "") << command << " " << name;
        }
    }
    const ProcessResult process = run_tool({"preview", (dir / "text.jpg").string()});
    EXPECT_EQ(process.status, 1);
    EXPECT_EQ(process.out, "");
    EXPECT_EQ(process.err, "");
}

TEST(Cli, ExportAndRetagReportUsageOnStandardError) {
    // Two of the six operands are given. This one goes through the binary to show that the message
    // reaches the real standard error while standard output stays empty.
    ProcessResult r = run_tool({"export", "a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "export failed: usage: export <src> <dst> <format> <maxPx> <quality> <job_json_path>\n");
    r = run_here({"export"});
    EXPECT_EQ(r.status, 1);
    r = run_here({"retag", "a.jpg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "retag failed: usage: retag <jpeg> <job_json_path>\n");
}

// Boxes are fractions of the photo's size, not pixels: 90 / 500 = 0.18 and 110 / 500 = 0.22, which
// is why widths between 0.15 and 0.25 pass.
TEST(Cli, FacesFindsTheThreeFacesOfTheExamplePhoto) {
    const ProcessResult r = run_tool({"faces", testing::example_face("2008_002506.jpg").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto faces = nlohmann::json::parse(r.out);
    ASSERT_EQ(faces.size(), 3u);
    for (const auto& f : faces) {
        // Parsing into nlohmann::json sorts the keys by name, so this loop can only count them.
        // Their written order is checked on the raw text further down.
        std::vector<std::string> keys;
        for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys.size(), 7u);
        // Boxes of about 90 to 110 pixels on a 500-pixel-wide photo.
        EXPECT_GT(f["w"].get<double>(), 0.15);
        EXPECT_LT(f["w"].get<double>(), 0.25);
        EXPECT_GE(f["y"].get<double>(), 0.0);
        // Skin is warmer than it is blue.
        EXPECT_GT(f["r"].get<double>(), f["b"].get<double>());
    }
    // Each face's key order is x, y, w, h, r, g, b.
    EXPECT_EQ(r.out.rfind(R"([{"x":)", 0), 0u);
    EXPECT_NE(r.out.find(R"(,"y":)"), std::string::npos);

    // A readable photo without faces is a success with an empty array, which keeps it apart from
    // an unreadable file, where the status is 1 and nothing is written.
    const ProcessResult none = run_here({"faces", testing::example_face("dogs.jpg").string()});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "[]");
}

}  // namespace
}  // namespace tavo::vision_cull
