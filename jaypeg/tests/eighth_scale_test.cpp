#include "jaypeg/eighth_scale.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jaypeg/decompressor.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::jaypeg {
namespace {

using testing::EncodeOptions;
using testing::libjpeg_encode;

// Smooth colour with grain on top: enough detail for every AC code length, and values that
// reach the ends of the byte range.
std::vector<std::uint8_t> grainy_rgb(std::uint32_t width, std::uint32_t height, int grain) {
    std::vector<std::uint8_t> p = testing::gradient_rgb(width, height);
    const std::vector<std::uint8_t> n = testing::noise(p.size(), width * 31 + height);
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<std::uint8_t>(
            std::clamp(static_cast<int>(p[i]) + (n[i] % (2 * grain + 1)) - grain, 0, 255));
    return p;
}

PixelImage library_eighth(const std::vector<std::uint8_t>& jpeg) {
    Decompressor d;
    auto image = d.decompress(jpeg, 8, false);
    EXPECT_TRUE(image.ok());
    return image.ok() ? std::move(*image) : PixelImage{};
}

enum class Sampling { S420, S444, S422, S440 };

struct Case {
    std::uint32_t width;
    std::uint32_t height;
    int quality;
    Sampling sampling;
    unsigned restart_interval;
    int grain;
};

// Every size on both sides of the block and MCU edges, each sampling, restart markers
// every MCU and at odd spacings, and qualities up to the one whose coefficients are
// largest: the same pixels as the library's own 1/8 decode, never left to it.
TEST(EighthScaleTest, GivesTheLibrarysPixelsForTheFilesItReads) {
    using enum Sampling;
    const Case cases[] = {
        {1, 1, 90, S420, 0, 0},       {7, 9, 90, S420, 0, 40},      {8, 8, 75, S444, 0, 40},
        {16, 16, 90, S420, 1, 40},    {17, 33, 95, S420, 0, 60},    {33, 17, 95, S444, 3, 60},
        {250, 170, 99, S420, 0, 80},  {251, 171, 99, S444, 0, 80},  {640, 427, 85, S420, 7, 20},
        {1023, 769, 92, S420, 5, 30}, {769, 1023, 50, S444, 0, 30}, {2000, 1334, 90, S420, 0, 12},
        {120, 90, 10, S420, 2, 100},  {1, 1, 90, S422, 0, 0},       {17, 9, 90, S422, 0, 40},
        {33, 33, 95, S422, 3, 60},    {251, 171, 99, S422, 0, 80},  {1023, 769, 92, S422, 5, 30},
        {9, 17, 90, S440, 0, 40},     {171, 251, 95, S440, 2, 60},  {769, 1023, 85, S440, 0, 30},
    };
    const char* const names[] = {"4:2:0", "4:4:4", "4:2:2", "4:4:0"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " q" +
                     std::to_string(c.quality) + " " + names[static_cast<int>(c.sampling)] +
                     " restart " + std::to_string(c.restart_interval));
        EncodeOptions options;
        options.quality = c.quality;
        options.full_chroma = c.sampling == Sampling::S444;
        if (c.sampling == Sampling::S422 || c.sampling == Sampling::S440) {
            options.luma_h = c.sampling == Sampling::S422 ? 2 : 1;
            options.luma_v = 3 - options.luma_h;
        }
        options.restart_interval = c.restart_interval;
        const auto jpeg =
            libjpeg_encode(grainy_rgb(c.width, c.height, c.grain), c.width, c.height, 3, options);
        const auto ours = decode_eighth_scale(jpeg);
        ASSERT_TRUE(ours.has_value());
        const PixelImage theirs = library_eighth(jpeg);
        EXPECT_EQ(ours->width, theirs.width);
        EXPECT_EQ(ours->height, theirs.height);
        EXPECT_EQ(ours->components, 3u);
        EXPECT_EQ(ours->pixels, theirs.pixels);
    }
}

std::vector<std::uint8_t> plain_jpeg(const EncodeOptions& options = {}) {
    return libjpeg_encode(grainy_rgb(96, 64, 30), 96, 64, 3, options);
}

// Files outside what the reader does the library's way are left to the library: other
// codings and colour, a profile to hand on, and any damage the library would only warn of.
TEST(EighthScaleTest, LeavesOtherFilesToTheLibrary) {
    EncodeOptions progressive;
    progressive.progressive = true;
    EXPECT_FALSE(decode_eighth_scale(plain_jpeg(progressive)));

    const auto gray = libjpeg_encode(std::vector<std::uint8_t>(96 * 64, 90), 96, 64, 1);
    EXPECT_FALSE(decode_eighth_scale(gray));

    const std::vector<std::uint8_t> icc = testing::noise(300, 7);
    EncodeOptions with_icc;
    with_icc.icc = &icc;
    EXPECT_FALSE(decode_eighth_scale(plain_jpeg(with_icc)));

    const auto whole = plain_jpeg();
    ASSERT_TRUE(decode_eighth_scale(whole));
    // Cut inside the scan, and with its end-of-image marker gone.
    EXPECT_FALSE(decode_eighth_scale(std::span(whole).first(whole.size() / 2)));
    EXPECT_FALSE(decode_eighth_scale(std::span(whole).first(whole.size() - 2)));
    // Bytes between the scan and its end marker.
    auto padded = whole;
    padded.insert(padded.end() - 2, {0x12, 0x34});
    EXPECT_FALSE(decode_eighth_scale(padded));
    // A restart marker out of its turn.
    EncodeOptions restarts;
    restarts.restart_interval = 1;
    auto renumbered = plain_jpeg(restarts);
    for (std::size_t i = 0; i + 1 < renumbered.size(); ++i)
        if (renumbered[i] == 0xFF && renumbered[i + 1] == 0xD1) {
            renumbered[i + 1] = 0xD3;
            break;
        }
    EXPECT_FALSE(decode_eighth_scale(renumbered));
    // Not a JPEG at all, and a header alone.
    EXPECT_FALSE(decode_eighth_scale(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
    EXPECT_FALSE(decode_eighth_scale(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
}

// Whatever the reader gives for a damaged file is the library's picture too: every byte of
// the scan flipped in turn, in files small enough to try them all (4:2:0, whose colour
// blocks are decoded whole, and 4:2:2, whose are not).
TEST(EighthScaleTest, ADamagedScanGivesTheLibrarysPixelsOrNone) {
    for (const int luma_v : {2, 1}) {
        SCOPED_TRACE(luma_v == 2 ? "4:2:0" : "4:2:2");
        EncodeOptions options;
        options.restart_interval = 2;
        options.luma_h = 2;
        options.luma_v = luma_v;
        const auto whole = libjpeg_encode(grainy_rgb(48, 40, 40), 48, 40, 3, options);
        std::size_t scan = 0;
        for (std::size_t i = 0; i + 1 < whole.size(); ++i)
            if (whole[i] == 0xFF && whole[i + 1] == 0xDA) scan = i;
        ASSERT_GT(scan, 0u);
        int read = 0;
        for (std::size_t i = scan + 14; i + 2 < whole.size(); ++i) {
            for (std::uint8_t flip : {0x01, 0x10, 0xFF}) {
                auto damaged = whole;
                damaged[i] ^= flip;
                const auto ours = decode_eighth_scale(damaged);
                if (!ours) continue;
                ++read;
                Decompressor d;
                auto theirs = d.decompress(damaged, 8, false);
                ASSERT_TRUE(theirs.ok()) << "byte " << i;
                ASSERT_EQ(ours->pixels, theirs->pixels) << "byte " << i;
            }
        }
        // Most single flips still decode: the comparison above is not empty.
        EXPECT_GT(read, 0);
    }
}

}  // namespace
}  // namespace tavo::jaypeg
