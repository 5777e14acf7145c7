// Scaled decoding, encoding, sizes, centred squares and face crops (one face at a time or
// several from one decoded rectangle).

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "image/rotation.hpp"
#include "image/tests/fixtures.hpp"
#include "image/util.hpp"

namespace tavo::image {
namespace {

using testing::pixel;

// Encoded on the first call and kept in a function-local static, so the cases share one 6000 x
// 4000 encode, and the reference stays valid while the tests run.
const std::vector<std::uint8_t>& large_jpeg() {
    static const auto jpeg = testing::jpeg_of(testing::flat(6000, 4000, 90, 90, 90), 50);
    return jpeg;
}

// The scale comes from the shorter side, 4000 here, divided by the target and rounded down to a
// power of two. The shorter side therefore doesn't fall below a target it could meet at full size.
TEST(DecodeJpegScaledTest, PicksTheCheapestScaleThatCoversTheTarget) {
    struct Case {
        std::optional<std::uint32_t> target;
        std::uint32_t width, height;
    };
    // Worked through: 4000 / 1000 = 4 gives a quarter. 4000 / 300 = 13.3 rounds down to 8. 4000 /
    // 2001 is just under 2, so the photo stays whole. 4000 / 224 = 17.9 would give 16 but is held
    // at 8. A target of 0 behaves like no target.
    const std::vector<Case> cases = {
        {1000, 1500, 1000},         {500, 750, 500},    {300, 750, 500},
        {2000, 3000, 2000},         {2001, 6000, 4000}, {0, 6000, 4000},
        {std::nullopt, 6000, 4000}, {224, 750, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target ? std::to_string(*c.target) : "none");
        auto img = decode_jpeg_scaled(large_jpeg(), c.target);
        ASSERT_TRUE(img.ok()) << img.error().chain();
        EXPECT_EQ(img->width, c.width);
        EXPECT_EQ(img->height, c.height);
        // Rows are packed without padding, three bytes to a pixel; the crop code computes its
        // offsets on that basis.
        EXPECT_EQ(img->pixels.size(), std::size_t{c.width} * c.height * 3);
    }
}

// With a target the header is read first to choose a scale, so that step reports the bad marker.
// Without one the header read is skipped and the decode itself reports it. The numbers 137 and 80
// in both messages are the bytes 0x89 and 0x50 in decimal.
TEST(DecodeJpegScaledTest, NotAJpegFailsWithTheStepThatFailed) {
    const std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47};
    auto with_target = decode_jpeg_scaled(png, 512);
    ASSERT_FALSE(with_target.ok());
    EXPECT_EQ(with_target.error().chain(),
              "Failed to get JPEG size for decoding: Invalid JPEG SOI marker: Some([137, 80])");
    auto without = decode_jpeg_scaled(png, std::nullopt);
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error().chain(),
              "Couldn't decode JPEG with scale 1: Invalid JPEG SOI marker: Some([137, 80])");
}

// Covers the plain round trip and the wording of two errors. The context put in front of each
// message is part of what is checked, so rewording it in encode_jpeg or jpeg_size breaks this
// test.
TEST(EncodeJpegTest, RoundTripsAndReportsQuality) {
    auto jpeg = encode_jpeg(testing::flat(20, 10, 1, 2, 3), 83);
    ASSERT_TRUE(jpeg.ok());
    auto size = jpeg_size(*jpeg);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, (Dimensions{20, 10}));

    // The upper end of the quality range is excluded, so 100 is already an error. The largest
    // quality that passes is 99.
    auto bad = encode_jpeg(testing::flat(2, 2, 0, 0, 0), 100);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().chain(),
              "Failed to encode RGB image as JPEG: Invalid quality value, must be in the range "
              "0..100");
    auto size_err = jpeg_size({});
    ASSERT_FALSE(size_err.ok());
    EXPECT_EQ(size_err.error().chain(), "Extracting size from JPEG: Empty JPEG image");
}

// 0.8 of 400 is a side of 320, which leaves (400 - 320) / 2 = 40 pixels on each side. The last
// pixel of the crop is then 40 + 319 = 359 in the source.
TEST(CenterCropTest, CutsACentredSquare) {
    const Rgb8Image src = testing::indexed(400, 400);
    const Rgb8Image out = center_crop(src, 0.8f);
    ASSERT_EQ(out.width, 320u);
    ASSERT_EQ(out.height, 320u);
    EXPECT_EQ(0, std::memcmp(pixel(out, 0, 0), pixel(src, 40, 40), 3));
    EXPECT_EQ(0, std::memcmp(pixel(out, 319, 319), pixel(src, 359, 359), 3));

    // On a wide picture the height decides: 8/9 of the width is 800, which is cut to the height of
    // 300, and that is above the lower bound of round(8/9 x 300) = 267.
    const Rgb8Image wide = center_crop(testing::indexed(900, 300), 8.0f / 9.0f);
    EXPECT_EQ(wide.width, 300u);  // bounded by the height below... and the width above
    EXPECT_EQ(wide.height, 300u);
}

// A naive std::clamp with its lower bound above its upper one is undefined behaviour, which is why
// center_crop orders its min and max by hand. The 100 x 1000 picture ends with a side of 100, and
// the 10 x 10 one with 10 although five times its size is asked.
TEST(CenterCropTest, CrossedBoundsStillGiveAnImage) {
    // round(0.8 x 1000) = 800 is above the width 100: the clamp's bounds cross.
    const Rgb8Image tall = center_crop(testing::indexed(100, 1000), 0.8f);
    EXPECT_LE(tall.width, 100u);
    EXPECT_LE(tall.height, 1000u);
    EXPECT_EQ(tall.pixels.size(), std::size_t{tall.width} * tall.height * 3);
    const Rgb8Image big = center_crop(testing::indexed(10, 10), 5.0f);
    EXPECT_EQ(big.pixels.size(), std::size_t{big.width} * big.height * 3);
}

// The box in `face` is given in fractions of the upright picture, ordered xmin, xmax, ymin, ymax.
// `expected` is in pixels of the stored picture: the square's origin, its part inside the photo,
// then its full size.
struct RegionCase {
    const char* name;
    int orientation;
    FaceBox face;
    CropRegion expected;
};

// The stored picture is 1000 x 800. For "inside" the box is 0.2 x 1000 = 200 wide and 0.25 x 800 =
// 200 high around (500, 300), so the origin is (400, 200). "past bottom right" is centred on
// (1000, 820): its origin is (900, 720) and only 100 x 80 of the 200 x 200 square is visible.
// Orientation 2 leaves the box as it is, hence the same numbers as "inside".
TEST(FaceCropRegionTest, MapsTheBoxThroughTheOrientation) {
    const std::vector<RegionCase> cases = {
        {"inside", 1, {0.4f, 0.6f, 0.25f, 0.5f}, {{400, 200}, {400, 200, 200, 200}, {200, 200}}},
        {"left edge", 1, {0.0f, 0.2f, 0.25f, 0.5f}, {{0, 200}, {0, 200, 200, 200}, {200, 200}}},
        {"past left", 1, {-0.1f, 0.1f, 0.25f, 0.5f}, {{-100, 200}, {0, 200, 100, 200}, {200, 200}}},
        {"mirrored", 2, {0.4f, 0.6f, 0.25f, 0.5f}, {{400, 200}, {400, 200, 200, 200}, {200, 200}}},
        // 180 degrees: x range (0.4, 0.6), y range (0.5, 0.75).
        {"rotated 180",
         3,
         {0.4f, 0.6f, 0.25f, 0.5f},
         {{400, 400}, {400, 400, 200, 200}, {200, 200}}},
        // 6: horizontal from (ymin, ymax) = (0.125, 0.375), vertical from (1-xmax, 1-xmin)
        // = (0.5, 0.75): bw 250, bh 200, side 250, centre (250, 500).
        {"orientation 6",
         6,
         {0.25f, 0.5f, 0.125f, 0.375f},
         {{125, 375}, {125, 375, 250, 250}, {250, 250}}},
        // 8: horizontal (1-ymax, 1-ymin) = (0.625, 0.875), vertical (xmin, xmax) =
        // (0.25, 0.5): centre (750, 300).
        {"orientation 8",
         8,
         {0.25f, 0.5f, 0.125f, 0.375f},
         {{625, 175}, {625, 175, 250, 250}, {250, 250}}},
        {"past bottom right",
         1,
         {0.9f, 1.1f, 0.9f, 1.15f},
         {{900, 720}, {900, 720, 100, 80}, {200, 200}}},
    };
    for (const RegionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CropRegion r = face_crop_region(1000, 800, c.orientation, c.face);
        // The origin is compared separately from the visible part because it may be negative, as
        // in "past left", where it is -100 while the visible part starts at 0.
        EXPECT_EQ(r.origin, c.expected.origin);
        EXPECT_EQ(r.visible, c.expected.visible);
        EXPECT_EQ(r.size, c.expected.size);
    }
}

// The first crop lies wholly in the photo and must be a byte-for-byte copy. The second starts 100
// columns to the left of it and must keep its full 200 x 200 size all the same.
TEST(CropFaceTest, InsideCopiesAndBorderPadsWithMidGrey) {
    const Rgb8Image src = testing::indexed(1000, 800);
    // The capture has to exist before the crop, since the debug line checked below is written
    // during the call.
    base::log::ScopedCapture capture;
    const Rgb8Image inside = crop_face(src, 1, {0.4f, 0.6f, 0.25f, 0.5f});
    ASSERT_EQ(inside.width, 200u);
    EXPECT_EQ(0, std::memcmp(pixel(inside, 0, 0), pixel(src, 400, 200), 3));
    EXPECT_EQ(0, std::memcmp(pixel(inside, 199, 199), pixel(src, 599, 399), 3));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Debug,
        "Cropping face from image: CropRegion { origin: Origin { x: 400, y: 200 }, visible: "
        "Visible { x: 400, y: 200, width: 200, height: 200 }, size: Size { width: 200, height: "
        "200 } }"));

    // The square runs from column -100 to 99. Its columns 0 to 99 have no photo behind them and
    // turn grey, and its column 100 shows the photo's column 0.
    const Rgb8Image border = crop_face(src, 1, {-0.1f, 0.1f, 0.25f, 0.5f});
    ASSERT_EQ(border.width, 200u);
    ASSERT_EQ(border.height, 200u);
    for (std::uint32_t y : {0u, 100u, 199u}) {
        for (std::uint32_t x : {0u, 50u, 99u}) {
            const std::uint8_t* p = pixel(border, x, y);
            EXPECT_EQ(p[0], 128);
            EXPECT_EQ(p[1], 128);
            EXPECT_EQ(p[2], 128);
        }
        EXPECT_EQ(0, std::memcmp(pixel(border, 100, y), pixel(src, 0, 200 + y), 3));
    }
}

// Checks the whole path for a turned photo by doing the two steps by hand: cut in the stored
// frame, then turn.
TEST(CropFaceTest, ResultIsUpright) {
    // Stored 1000x800 with orientation 6: the crop comes back turned clockwise.
    const Rgb8Image src = testing::indexed(1000, 800);
    const FaceBox face{0.25f, 0.5f, 0.125f, 0.375f};
    const Rgb8Image out = crop_face(src, 6, face);
    const CropRegion r = face_crop_region(1000, 800, 6, face);
    // This box is `face` already mapped to the stored frame: x takes the upright y range (0.125,
    // 0.375), and y is 1 minus the upright x range, (0.5, 0.75). Orientation 1 keeps the cut as
    // stored, so the turn in the last check is the only one applied to it.
    const Rgb8Image stored = crop_face(src, 1, {0.125f, 0.375f, 0.5f, 0.75f});
    EXPECT_EQ(r.origin, (CropRegion::Origin{125, 375}));
    EXPECT_EQ(out, correct_rotation(stored, 6));
}

// The grey is compared exactly because padding is added after decoding, while the photo's own
// colours went through lossy compression and get a tolerance of 3.
TEST(CropFaceFromJpegTest, MatchesTheDecodedImageAndPads) {
    const auto jpeg = testing::jpeg_of(testing::flat(1000, 800, 200, 100, 50), 95);
    auto face = crop_face_from_jpeg(jpeg, 1, {-0.1f, 0.1f, 0.25f, 0.5f});
    ASSERT_TRUE(face.ok()) << face.error().chain();
    ASSERT_EQ(face->width, 200u);
    ASSERT_EQ(face->height, 200u);
    EXPECT_EQ(pixel(*face, 10, 10)[0], 128);
    EXPECT_NEAR(pixel(*face, 150, 10)[0], 200, 3);
    EXPECT_NEAR(pixel(*face, 150, 10)[2], 50, 3);

    // A single byte is too short even for the start marker. The message comes through without a
    // context, because crop_face_from_jpeg passes the header error on as it is.
    auto bad = crop_face_from_jpeg(std::vector<std::uint8_t>{0xFF}, 1, {0, 1, 0, 1});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().chain(), "Truncated JPEG file");
}

// Reductions are tried from an eighth upwards, and the first at which all faces still have the
// wanted side is taken. When even the full photo has too few pixels for a face, the answer is 1
// and not an error.
TEST(FaceCropScaleTest, TheCheapestScaleAtWhichEveryFaceKeepsTheSide) {
    struct Case {
        const char* name;
        int orientation;
        std::vector<FaceBox> faces;
        std::uint32_t min_side;
        std::uint32_t expected;
    };
    // A 24-megapixel photo: a face of 1000 pixels keeps 500 at half its sides, 250 at a
    // quarter.
    const Dimensions full{6000, 4000};
    // 0.15 x 6000 = 900 wide and 0.25 x 4000 = 1000 high. The square takes the longer of the two,
    // so its side is 1000.
    const FaceBox camera_face{0.15f, 0.30f, 0.30f, 0.55f};
    const std::vector<Case> cases = {
        {"a camera's face at half size", 1, {camera_face}, 320, 2},
        {"a face filling half the frame at an eighth", 1, {{0.2f, 0.7f, 0.2f, 0.7f}}, 320, 8},
        {"the smallest face decides", 1, {camera_face, {0.5f, 0.52f, 0.5f, 0.52f}}, 320, 1},
        {"a small face at full size", 1, {{0.5f, 0.52f, 0.5f, 0.52f}}, 320, 1},
        // Shown upright, the box is 0.4 of the stored width: 2400 pixels, 600 at a quarter.
        {"the box is measured in the stored frame", 6, {{0.1f, 0.2f, 0.1f, 0.5f}}, 320, 4},
        {"no side asked", 1, {camera_face}, 0, 1},
        {"no face", 1, {}, 320, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(face_crop_scale(full, c.orientation, c.faces, c.min_side), c.expected);
    }
}

// Smooth light, as a face is over a few pixels: a reduced decode of it is the full one's
// average within a few levels.
Rgb8Image lit(std::uint32_t w, std::uint32_t h) {
    Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 3;
            // Red climbs from 40 to at most 199, green falls from 200 to no less than 51 and blue
            // stays between 90 and 149. The products are taken before the division, so integer
            // arithmetic keeps the slope, and no value leaves the range of a byte.
            p[0] = static_cast<std::uint8_t>(40 + 160 * x / w);
            p[1] = static_cast<std::uint8_t>(200 - 150 * y / h);
            p[2] = static_cast<std::uint8_t>(90 + 60 * (x + y) / (w + h));
        }
    }
    return img;
}

// The largest difference of `got` from `full` averaged over blocks of `scale` x `scale`.
int worst_against_average(const Rgb8Image& got, const Rgb8Image& full, std::uint32_t scale) {
    int worst = 0;
    for (std::uint32_t y = 0; y < got.height; ++y) {
        for (std::uint32_t x = 0; x < got.width; ++x) {
            for (std::uint32_t ch = 0; ch < 3; ++ch) {
                std::uint32_t sum = 0, n = 0;
                for (std::uint32_t dy = 0; dy < scale; ++dy) {
                    for (std::uint32_t dx = 0; dx < scale; ++dx) {
                        const std::uint32_t fx = x * scale + dx, fy = y * scale + dy;
                        // A block on the right or bottom edge may reach past the full picture.
                        // Just the pixels that exist are averaged, and `n` counts them.
                        if (fx >= full.width || fy >= full.height) continue;
                        sum += pixel(full, fx, fy)[ch];
                        ++n;
                    }
                }
                // A block entirely past the edge has nothing to compare with, and skipping it
                // avoids a division by zero below.
                if (n == 0) continue;
                // Adding half the count rounds to the nearest level instead of down: a sum of 10
                // over 4 pixels gives (10 + 2) / 4 = 3.
                const int want = static_cast<int>((sum + n / 2) / n);
                worst = std::max(worst, std::abs(pixel(got, x, y)[ch] - want));
            }
        }
    }
    return worst;
}

// Decoding a face at a reduced scale must show the same cut as decoding it in full and averaging,
// only with fewer pixels. A shift of the square by a few pixels would show up as a difference
// along the gradients of lit.
TEST(CropFaceFromJpegTest, AtTheScaleTheSideNeedsItIsTheFullCropReduced) {
    const auto jpeg = testing::jpeg_of(lit(1600, 1200), 92);
    struct Case {
        const char* name;
        int orientation;
        FaceBox face;
        std::uint32_t min_side;
        std::uint32_t scale;
    };
    // The first face is 0.4 x 1600 = 640 wide and 0.5 x 1200 = 600 high, so its side is 640: 320
    // at a half and 160 at a quarter, each exactly the side asked for. The turned one has the same
    // side of 640, which gives 320 at a half but only 160 at a quarter, too few for 200.
    const std::vector<Case> cases = {
        {"a 640-pixel face for 320", 1, {0.3f, 0.7f, 0.2f, 0.7f}, 320, 2},
        {"the same for 160", 1, {0.3f, 0.7f, 0.2f, 0.7f}, 160, 4},
        {"turned", 6, {0.5f, 0.9f, 0.1f, 0.5f}, 200, 2},
        {"too small to reduce", 1, {0.45f, 0.55f, 0.45f, 0.55f}, 320, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto full = crop_face_from_jpeg(jpeg, c.orientation, c.face);
        ASSERT_TRUE(full.ok()) << full.error().chain();
        auto reduced = crop_face_from_jpeg(jpeg, c.orientation, c.face, c.min_side);
        ASSERT_TRUE(reduced.ok()) << reduced.error().chain();
        // A face that is smaller than min_side in the full photo can't be made larger, so the full
        // crop's width bounds what may be asked of it.
        EXPECT_GE(std::min(reduced->width, reduced->height), std::min(c.min_side, full->width));
        // The square is measured again at the reduced size and rounded there, so its side can
        // differ by one pixel from the full side divided by the scale.
        EXPECT_NEAR(reduced->width, full->width / c.scale, 1);
        EXPECT_NEAR(reduced->height, full->height / c.scale, 1);
        // At scale 1 both calls do the same decode and must agree exactly. The 6 levels are for
        // reduced decodes only.
        EXPECT_LE(worst_against_average(*reduced, *full, c.scale), c.scale == 1 ? 0 : 6);
    }
    // Where the square leaves the photo the reduced crop is grey too.
    auto beside = crop_face_from_jpeg(jpeg, 1, {-0.2f, 0.3f, 0.2f, 0.7f}, 200);
    ASSERT_TRUE(beside.ok()) << beside.error().chain();
    // 800 pixels at full size, 200 at a quarter, the first 80 of them beside the photo.
    ASSERT_EQ(beside->width, 200u);
    EXPECT_EQ(pixel(*beside, 10, 100)[0], 128);
    // Column 190 of the crop is column 190 - 80 = 110 of the 400-column reduced photo. That is
    // 0.275 of the way across, where the red ramp stands at 40 + 44 = 84.
    EXPECT_NEAR(pixel(*beside, 190, 100)[0], 40 + 160 * 0.275, 4);
}

// Costs are counted by decode_cost. For the side-by-side faces, two separate decodes cost 2 x (490
// x 1000 + 100 x 100) = 1,000,000, and the shared rectangle 490 x 1000 + 732 x 100 = 563,200. The
// faces in opposite corners cost about 908,000 apart but 1,600,000 together, as their union is the
// whole photo.
TEST(SharedFaceRectTest, OneDecodeOnlyWhereItCostsLessThanOnePerFace) {
    struct Case {
        const char* name;
        int orientation;
        std::vector<FaceBox> faces;
        std::optional<CropRegion::Visible> expected;
    };
    const Dimensions full{1000, 800};
    // In the shared cases the crops cover columns 100 to 199 and 700 to 799. With 16 columns of
    // margin on each side the rectangle runs from 84 up to 816, a width of 732. No margin is added
    // to the rows.
    const std::vector<Case> cases = {
        {"one face decodes its own part", 1, {{0.4f, 0.6f, 0.25f, 0.5f}}, std::nullopt},
        {"faces side by side share the rows above them",
         1,
         {{0.1f, 0.2f, 0.5f, 0.6f}, {0.7f, 0.8f, 0.5f, 0.6f}},
         CropRegion::Visible{84, 390, 732, 100}},
        {"the union is taken in the stored frame",
         6,
         {{0.5f, 0.6f, 0.1f, 0.2f}, {0.5f, 0.6f, 0.7f, 0.8f}},
         CropRegion::Visible{84, 310, 732, 100}},
        {"a face at the top and one at the bottom right decode apart",
         1,
         {{0.0f, 0.1f, 0.0f, 0.1f}, {0.9f, 1.0f, 0.9f, 1.0f}},
         std::nullopt},
        {"a crop beside the photo is left to its own decode",
         1,
         {{0.1f, 0.2f, 0.5f, 0.6f}, {1.5f, 1.6f, 0.5f, 0.6f}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shared_face_rect(full, c.orientation, c.faces), c.expected);
    }
}

// Pixels must match exactly, not nearly: a face must not look different depending on whether it
// was cut from a shared rectangle, its own rectangle or the whole photo. The odd size of 997 x 701
// leaves incomplete blocks at the right and bottom edges.
TEST(CropFaceFromRegionTest, SameCropsAsFromTheWholeDecodedPhoto) {
    // Detail everywhere, chroma subsampled as cameras store it.
    const auto jpeg = testing::jpeg_of(testing::indexed(997, 701), 90);
    auto whole = decode_jpeg_scaled(jpeg, std::nullopt);
    ASSERT_TRUE(whole.ok()) << whole.error().chain();
    struct Case {
        int orientation;
        std::vector<FaceBox> faces;
    };
    const std::vector<Case> cases = {
        {1, {{0.11f, 0.23f, 0.31f, 0.47f}, {0.61f, 0.74f, 0.33f, 0.52f}}},
        // The second face's square leaves the photo at the left: grey there, as before.
        {1, {{0.41f, 0.53f, 0.52f, 0.67f}, {-0.07f, 0.06f, 0.55f, 0.71f}}},
        {6, {{0.27f, 0.41f, 0.13f, 0.29f}, {0.25f, 0.43f, 0.63f, 0.81f}}},
    };
    for (const auto& [c, scale] :
         {std::pair{cases[0], 1u}, std::pair{cases[1], 1u}, std::pair{cases[2], 1u},
          std::pair{cases[0], 2u}, std::pair{cases[2], 4u}}) {
        SCOPED_TRACE(fmt::format("orientation {} at 1/{}", c.orientation, scale));
        // At a reduced scale the rectangle and its crops are those of the photo decoded whole
        // at that scale.
        if (scale > 1) {
            auto at = decode_jpeg_at_scale(jpeg, scale);
            ASSERT_TRUE(at.ok()) << at.error().chain();
            whole = std::move(at);
        } else {
            // Decoding again at full size keeps each case independent of the order of the list,
            // since a reduced case replaces `whole`.
            whole = decode_jpeg_scaled(jpeg, std::nullopt);
        }
        // The rectangle is computed from the size of `whole`, which is already the reduced size
        // when the scale is above 1. decode_jpeg_rect expects its rectangle in those reduced
        // pixels.
        const auto rect = shared_face_rect({whole->width, whole->height}, c.orientation, c.faces);
        ASSERT_TRUE(rect);
        auto region = decode_jpeg_rect(jpeg, *rect, scale);
        ASSERT_TRUE(region.ok()) << region.error().chain();
        // `full` is the size of the entire photo at this scale, not of the rectangle; crop_face
        // needs it to turn the fractions of a face box into pixels.
        EXPECT_EQ(region->full, jaypeg::scaled_size({997, 701}, scale));
        // The ASSERT macros inside return from this lambda only, so the loops that call it go on
        // with the next face. The size checks come first because the loop below indexes both pixel
        // buffers with one counter.
        const auto same_as_whole = [&](const ImageRegion& from, const FaceBox& face,
                                       const CropRegion::Visible& cut) {
            const Rgb8Image got = crop_face(from, c.orientation, face);
            const Rgb8Image want = crop_face(*whole, c.orientation, face);
            ASSERT_EQ(got.width, want.width);
            ASSERT_EQ(got.height, want.height);
            std::size_t differing = 0;
            std::size_t first = 0;
            for (std::size_t i = 0; i < got.pixels.size(); ++i) {
                // The counter goes up only when the bytes differ, because && stops before it
                // otherwise. `first` is thus set once, at the first difference.
                if (got.pixels[i] != want.pixels[i] && differing++ == 0) first = i;
            }
            EXPECT_EQ(differing, 0u)
                << "first at pixel " << (first / 3) % got.width << ", " << first / 3 / got.width
                << " rect " << cut.x << " " << cut.y << " " << cut.width << " " << cut.height;
        };
        for (const FaceBox& face : c.faces) same_as_whole(*region, face, *rect);
        // Each face's own rectangle, decoded alone, gives its crop the same pixels too.
        for (const FaceBox& face : c.faces) {
            // face_crops_rect is called directly since shared_face_rect gives nothing for a single
            // face. The margin it adds is what makes the face's outer columns match the whole
            // decode.
            const auto own =
                face_crops_rect({whole->width, whole->height}, c.orientation, std::span(&face, 1));
            if (!own) continue;  // the crop shows none of the photo
            auto alone = decode_jpeg_rect(jpeg, *own, scale);
            ASSERT_TRUE(alone.ok()) << alone.error().chain();
            same_as_whole(*alone, face, *own);
        }
    }
}

// A region may hold less than the crop wants. The square covers rows 200 to 399 and the region
// ends after row 299, so rows 0 to 99 of the crop are photo and the rest is grey.
TEST(CropFaceFromRegionTest, WhatTheRegionLeavesOutIsGrey) {
    const Rgb8Image src = testing::indexed(1000, 800);
    ImageRegion region{testing::indexed(1000, 800), 0, 0, {1000, 800}};
    // Only the rows 0 to 299 of the photo, kept at their place.
    region.pixels.height = 300;
    // Rows are stored from top to bottom, so shortening the buffer drops the lowest ones and
    // leaves the others where they were. The height and the buffer must be changed together.
    region.pixels.pixels.resize(std::size_t{1000} * 300 * 3);
    const Rgb8Image out = crop_face(region, 1, {0.4f, 0.6f, 0.25f, 0.5f});
    ASSERT_EQ(out.width, 200u);
    ASSERT_EQ(out.height, 200u);
    EXPECT_EQ(0, std::memcmp(pixel(out, 10, 99), pixel(src, 410, 299), 3));
    EXPECT_EQ(pixel(out, 10, 100)[0], 128);
    EXPECT_EQ(pixel(out, 199, 199)[2], 128);

    auto bad = decode_jpeg_rect(std::vector<std::uint8_t>{0xFF}, {0, 0, 1, 1});
    EXPECT_FALSE(bad.ok());
}

// Unlike crop_face, the thumbnail has no grey: a square that is too large is cut down, and one
// that sticks out is moved. The first box spans 192 x 144 pixels, is cut to the photo's height of
// 48 and stays centred at x = 8.
TEST(CropFaceThumbnailTest, KeepsTheSquareInsideThePhoto) {
    const auto jpeg = testing::jpeg_of(testing::flat(64, 48, 10, 20, 30));
    base::log::ScopedCapture capture;
    auto huge = crop_face_thumbnail_from_jpeg(jpeg, 1, {-1.0f, 2.0f, -1.0f, 2.0f});
    ASSERT_TRUE(huge.ok()) << huge.error().chain();
    EXPECT_EQ(huge->width, 48u);
    EXPECT_EQ(huge->height, 48u);
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Cropping face thumbnail from image at (8, 0) with side 48"));

    // The box is centred on the photo's bottom right corner, (64, 48). Its square would start at
    // (58, 42), and is moved back to 64 - 13 = 51 and 48 - 13 = 35.
    auto corner = crop_face_thumbnail_from_jpeg(jpeg, 1, {0.9f, 1.1f, 0.9f, 1.1f});
    ASSERT_TRUE(corner.ok());
    EXPECT_EQ(corner->width, 13u);  // round(0.2 x 64) = 13, moved inside the photo
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Cropping face thumbnail from image at (51, 35) with side 13"));
}

}  // namespace
}  // namespace tavo::image
