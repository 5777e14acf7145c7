// The cached gaze, pose and mask blobs: their bytes, their round trips and what a damaged
// blob read back from the database gives.

#include "engine/duplicates/cache_codec.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/duplicates/tests/cascade_fixtures.hpp"

namespace tavo::engine::duplicates {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::face;
using ::testing::StartsWith;

ForegroundMask mask_of(std::uint32_t width, std::uint32_t height, Bytes pixels) {
    return ForegroundMask{width, height, std::move(pixels)};
}

// The tests count on the same number giving the same id at each call, since they build expected
// bytes and expected results apart from the faces they encode.
base::Uuid fid(int n) { return face(n).face_id; }

// Appends one face to a blob: the length byte 16, the 16 id bytes, then `tail`, which starts with
// the option byte. `head` is the face count for the first face, or the result of an earlier call
// for the next one.
Bytes with_id(Bytes head, int face_number, Bytes tail) {
    head.push_back(16);
    const auto bytes = fid(face_number).bytes();
    head.insert(head.end(), bytes.begin(), bytes.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// A blob is the number of runs, then a start index and a length for each: {2, 0, 2, 4, 1} is two
// runs, pixels 0 to 1 and pixel 4. A mask without foreground is the single byte 0, not an empty
// blob.
TEST(MaskRunsTest, RunsOfForegroundInRowMajorOrder) {
    struct Case {
        const char* name;
        ForegroundMask mask;
        Bytes runs;
    };
    const Case cases[] = {
        {"1 1 0 0 1", mask_of(5, 1, {1, 1, 0, 0, 1}), {2, 0, 2, 4, 1}},
        {"no foreground", mask_of(3, 2, Bytes(6, 0)), {0}},
        {"empty", mask_of(0, 0, {}), {0}},
        {"all foreground", mask_of(2, 2, Bytes(4, 1)), {1, 0, 4}},
        {"run across rows", mask_of(2, 2, {0, 1, 1, 0}), {1, 1, 2}},
        // 200 pixels: the start takes two varint bytes (200 = 0x48 | 1 << 7).
        {"long mask",
         mask_of(201, 1,
                 [] {
                     Bytes p(201, 0);
                     p[200] = 1;
                     return p;
                 }()),
         {1, 0xc8, 0x01, 1}},
    };
    // The bytes are compared as well as the round trip: a format change made to encoder and
    // decoder alike would pass the round trip, yet break blobs already stored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_mask_runs(c.mask), c.runs);
        // The blob does not hold the mask's size, so the decoder has to be given it.
        auto back = decode_mask_runs(c.runs, c.mask.width, c.mask.height);
        ASSERT_TRUE(back.ok()) << back.error().chain();
        EXPECT_EQ(*back, c.mask);
    }
    // Only bytes equal to 1 are foreground.
    EXPECT_EQ(encode_mask_runs(mask_of(4, 1, {2, 1, 1, 255})), (Bytes{1, 1, 2}));
}

// A run that does not fit the mask is no error: the decode succeeds with whatever part lies
// inside. {1, 3, 10} starts at the last of four pixels, so one of its ten is set.
TEST(MaskRunsTest, RunsOutsideTheMaskAreCutOrIgnored) {
    struct Case {
        const char* name;
        Bytes runs;
        Bytes pixels;  // of a 2 x 2 mask
    };
    Bytes past_the_end{1, 3};
    // Nine 0xff bytes carry 63 one bits and the final 0x01 the 64th. Start plus length would wrap
    // round here, 3 + (2^64 - 1) giving 2, so an end computed that way would lie before the start.
    for (int i = 0; i < 9; ++i) past_the_end.push_back(0xff);
    past_the_end.push_back(0x01);  // a length of 2^64 - 1 from index 3
    const Case cases[] = {
        {"reaches past the end", {1, 3, 10}, {0, 0, 0, 1}},
        {"starts at the end", {1, 4, 1}, {0, 0, 0, 0}},
        {"starts far beyond", {1, 0xff, 0x7f, 1}, {0, 0, 0, 0}},
        {"empty run", {1, 1, 0}, {0, 0, 0, 0}},
        {"longest length", past_the_end, {0, 0, 0, 1}},
        {"overlapping runs", {2, 0, 2, 1, 2}, {1, 1, 1, 0}},
        {"bytes after the runs", {1, 0, 1, 0xff, 0xff}, {1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mask = decode_mask_runs(c.runs, 2, 2);
        ASSERT_TRUE(mask.ok()) << mask.error().chain();
        EXPECT_EQ(mask->pixels, c.pixels);
    }
}

// Unlike a run that reaches outside, a blob that ends early, a malformed varint or an oversized
// mask fails the decode as a whole.
TEST(MaskRunsTest, DamagedRowsFailToDecode) {
    struct Case {
        const char* name;
        Bytes runs;
        std::uint32_t width;
        std::uint32_t height;
        const char* error;
    };
    // The count 0xc0 0x84 0x3d is 64 + 4 x 128 + 61 x 16384 = 1000000. The size cases carry a
    // valid blob of no runs, so only the size can fail them. The limit is 8192 x 8192 pixels;
    // 65536 x 65536 is 2^32, which would be 0 in 32-bit arithmetic and slip under it.
    const Case cases[] = {
        {"no bytes", {}, 2, 2, "mask rle decode: unexpected end of blob"},
        {"run without length", {1, 0}, 2, 2, "mask rle decode: unexpected end of blob"},
        // A count of a million with two runs: a truncation, not a million-run allocation.
        {"count beyond the runs",
         {0xc0, 0x84, 0x3d, 0, 1, 2, 1},
         2,
         2,
         "mask rle decode: unexpected end of blob"},
        {"varint of eleven bytes", Bytes(11, 0x80), 2, 2,
         "mask rle decode: varint longer than 10 bytes"},
        {"4 billion pixels",
         {0},
         65536,
         65536,
         "mask rle decode: a 65536x65536 mask is larger than 67108864 pixels"},
        {"one row past the limit",
         {0},
         8192,
         8193,
         "mask rle decode: a 8192x8193 mask is larger than 67108864 pixels"},
        {"negative sizes stored",
         {0},
         0xffffffffU,
         1,
         "mask rle decode: a 4294967295x1 mask is larger than 67108864 pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mask = decode_mask_runs(c.runs, c.width, c.height);
        ASSERT_FALSE(mask.ok());
        // The full chain is compared, so the prefix naming the decoder is fixed too.
        EXPECT_EQ(mask.error().chain(), c.error);
    }
}

// After its id each face has an option byte: 1 with pitch and yaw as 4-byte floats behind it, or 0
// with nothing. An unmeasured face is still written, so that the cached row names all faces of the
// photo; same_face_ids would otherwise reject it.
TEST(GazeBlobTest, EveryFaceWithItsGazeOrNone) {
    auto looking = face(1);
    looking.gaze = GazeAngles{1.0F, -0.5F};
    auto unmeasured = face(2);
    const std::vector<DuplicateFace> faces{looking, unmeasured};

    const Bytes blob = encode_gaze_blob(faces);
    // 1.0 is 0000803F and -0.5 is 000000BF, little-endian.
    EXPECT_EQ(blob, with_id(with_id({2}, 1, {1, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xbf}), 2,
                            {0}));

    auto back = decode_gaze_blob(blob);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    EXPECT_EQ(*back, (std::vector<CachedFaceGaze>{{fid(1), GazeAngles{1.0F, -0.5F}},
                                                  {fid(2), std::nullopt}}));
    // No faces is one zero byte and decodes to an empty list, whereas a blob of no bytes is
    // damage.
    EXPECT_EQ(encode_gaze_blob({}), Bytes{0});
    EXPECT_TRUE(decode_gaze_blob(Bytes{0})->empty());
}

TEST(PoseBlobTest, ElevenAnglesInTheirOrderOrNone) {
    PoseAngles angles;
    // Each angle gets its own index as value, so two angles that changed places would show.
    for (std::size_t i = 0; i < PoseAngles::kCount; ++i) angles.angles[i] = static_cast<float>(i);
    // The two markers are stored as ordinary floats and must come back as they were, since they
    // are not the same as a face without pose angles.
    angles.angles[3] = PoseAngles::kUnmeasured;
    angles.angles[10] = PoseAngles::kPhantom;
    auto posed = face(1);
    posed.pose_angles = angles;
    // The face without a pose comes first, so the decoder has to step over it correctly to find
    // the next one.
    const std::vector<DuplicateFace> faces{face(2), posed};

    const Bytes blob = encode_pose_blob(faces);
    // One count byte, 17 + 1 for the face without angles, and 17 + 1 + 44 for the posed one, 11
    // floats of 4 bytes: 81 in all. The 17 is the length byte and the id.
    ASSERT_EQ(blob.size(), 1u + (17 + 1) + (17 + 1 + 44));
    // Angle 10 (the right hand direction) comes last: -2.0 is 000000C0.
    EXPECT_EQ((Bytes(blob.end() - 4, blob.end())), (Bytes{0x00, 0x00, 0x00, 0xc0}));

    auto back = decode_pose_blob(blob);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    EXPECT_EQ(*back, (std::vector<CachedFacePose>{{fid(2), std::nullopt}, {fid(1), angles}}));
}

TEST(FaceBlobTest, NonFiniteAnglesKeepTheirBits) {
    auto f = face(1);
    f.gaze = GazeAngles{std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::infinity()};
    auto back = decode_gaze_blob(encode_gaze_blob(std::vector<DuplicateFace>{f}));
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE((*back)[0].gaze);
    // NaN is unequal to itself, so it cannot be compared as the infinity below is.
    EXPECT_TRUE(std::isnan((*back)[0].gaze->pitch));
    EXPECT_EQ((*back)[0].gaze->yaw, -std::numeric_limits<float>::infinity());
}

// One set of blobs serves both decoders, because count, id and option byte are laid out alike and
// the cut value is too short for even one float.
TEST(FaceBlobTest, DamagedBlobsFailWithTheirName) {
    struct Case {
        const char* name;
        Bytes blob;
        const char* error;
    };
    // In the last case nine bytes fill 63 bits and the tenth brings seven more where one fits. The
    // announced million must fail for want of bytes after the first face.
    const Case cases[] = {
        {"no bytes", {}, "unexpected end of blob"},
        {"option byte 2", with_id({1}, 1, {2}), "invalid option byte 2"},
        {"id of 15 bytes",
         {1, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "invalid id length 15"},
        {"cut value", with_id({1}, 1, {1, 0, 0}), "unexpected end of blob"},
        {"a million faces announced, one stored", with_id({0xc0, 0x84, 0x3d}, 1, {0}),
         "unexpected end of blob"},
        {"overflowing count",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
         "varint overflows 64 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gaze = decode_gaze_blob(c.blob);
        ASSERT_FALSE(gaze.ok());
        EXPECT_EQ(gaze.error().chain(), std::string("gaze blob decode: ") + c.error);
        auto pose = decode_pose_blob(c.blob);
        ASSERT_FALSE(pose.ok());
        EXPECT_EQ(pose.error().chain(), std::string("pose blob decode: ") + c.error);
    }
    // Bytes after the last face are ignored.
    auto trailing = decode_gaze_blob(with_id({1}, 1, {0, 0xff, 0xff}));
    // One face is announced and read, option byte 0; the two 0xff bytes after it are not taken for
    // a second face.
    ASSERT_TRUE(trailing.ok()) << trailing.error().chain();
    EXPECT_EQ(trailing->size(), 1u);
}

}  // namespace
}  // namespace tavo::engine::duplicates
