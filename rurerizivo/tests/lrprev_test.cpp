// Preview pyramids: the level chosen for a target size, and the JPEG stream of a level read
// from a file of a junk header and tiny JPEGs encoded by TurboJPEG.

#include <sys/stat.h>

#include <turbojpeg.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrprev.hpp"

namespace tavo::rurerizivo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A grey JPEG of the given size.
Bytes tiny_jpeg(int width, int height, unsigned char shade) {
    tjhandle handle = tjInitCompress();
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * 3), shade);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Pitch 0 means rows without padding, which is how pixels is laid out. With out null,
    // TurboJPEG allocates the buffer itself, so it goes back through tjFree once the bytes are
    // copied.
    tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 80, 0);
    Bytes jpeg(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

// Reads only the JPEG header. The levels in these tests differ in width, so the width tells which
// one was returned.
int jpeg_width(const Bytes& jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, sub = 0, space = 0;
    tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &sub, &space);
    tjDestroy(handle);
    return width;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(LrprevLevel, ChoosesTheSmallestLevelWhoseNextLowerWouldNotFit) {
    // Each row is top level, its size, target, expected level. A level is left only while half its
    // size is still above the target: from 2048 at level 5, target 300 steps to 1024 and 512, then
    // stops because 256 is too small, giving 3. The comparison is strict, so 1024 stays at 5 while
    // 1023 moves to 4.
    const std::vector<std::tuple<int, int, int, int>> cases = {
        {5, 2048, 300, 3}, {5, 2048, 1024, 5}, {5, 2048, 5000, 5}, {5, 2048, 1023, 4},
        {1, 4096, 1, 1},   {3, 4096, 0, 1},    {0, 4096, 10, 0},
    };
    for (const auto& [level, size, target, expected] : cases) {
        EXPECT_EQ(
            choose_lrprev_level(static_cast<std::uint16_t>(level), static_cast<std::uint32_t>(size),
                                static_cast<std::uint32_t>(target)),
            expected)
            << level << " " << size << " " << target;
    }
}

TEST(LrprevBytes, FindsTheStreamOfALevel) {
    // The header holds an end marker, 0xFF 0xD9, with no start before it, which must not count as
    // a level.
    const Bytes header = {'A', 'g', 'H', 'g', 0x00, 0xFF, 0xD9, 0x01, 0x02};
    const Bytes first = tiny_jpeg(8, 4, 10), second = tiny_jpeg(16, 8, 90),
                third = tiny_jpeg(32, 16, 200);
    // The filler between streams varies in length, so a level has to be found by its markers.
    const Bytes file = concat({header, first, {0x00, 0x00}, second, {0x42}, third, {0x00}});
    EXPECT_EQ(parse_lrprev_bytes(file, 1).value(), first);
    EXPECT_EQ(parse_lrprev_bytes(file, 2).value(), second);
    EXPECT_EQ(jpeg_width(parse_lrprev_bytes(file, 3).value()), 32);
    // Levels count from 1, so 0 and one past the third stream both fail.
    for (const std::uint16_t level : {0, 4}) {
        auto missing = parse_lrprev_bytes(file, level);
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().message(), "No mipmap at the required level");
    }
    // A marker takes two bytes, so neither input can hold one.
    EXPECT_FALSE(parse_lrprev_bytes(Bytes{}, 1).ok());
    EXPECT_FALSE(parse_lrprev_bytes(Bytes{0xFF}, 1).ok());
    // A second start marker moves the start; a lone end marker is ignored.
    const Bytes nested = {0xFF, 0xD8, 1, 0xFF, 0xD8, 2, 0xFF, 0xD9, 3, 0xFF, 0xD9};
    EXPECT_EQ(parse_lrprev_bytes(nested, 1).value(), (Bytes{0xFF, 0xD8, 2, 0xFF, 0xD9}));
    EXPECT_FALSE(parse_lrprev_bytes(nested, 2).ok());
}

TEST(LrprevFile, ReadsTheLevelForATarget) {
    const base::testing::TempDir dir("rurerizivo");
    const auto path = dir / "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0-abc.lrprev";
    {
        const Bytes bytes = concat({Bytes(100, 0x11), tiny_jpeg(64, 32, 1), tiny_jpeg(128, 64, 2),
                                    tiny_jpeg(256, 128, 3)});
        // The temporary stream closes at the end of the statement, so the bytes are written before
        // the reads below.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    auto load = [](const LrprevMipmap& mipmap, std::uint32_t target) {
        return read_lrprev_for_target(mipmap, target);
    };
    // Half of 256 is 128, still above 100, but the next half, 64, is not: level 2, 128 wide.
    auto jpeg = load({path, 3, 256}, 100);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().chain();
    EXPECT_EQ(jpeg_width(*jpeg), 128);
    EXPECT_EQ(jpeg_width(load({path, 3, 256}, 1000).value()), 256);
    auto missing = load({dir / "missing.lrprev", 1, 64}, 64);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to open file");
    // A directory does exist, so the failure is one of reading, not the open failure of a missing
    // path.
    auto folder = copy_jpeg_bytes_from_lrprev(dir.path(), 1);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "Failed to read file");
    // A FIFO in a preview's place is refused, not waited on for a writer.
    const auto fifo = dir / "trap.lrprev";
    // Nothing opens the write end, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto trap = copy_jpeg_bytes_from_lrprev(fifo, 1);
    ASSERT_FALSE(trap.ok());
    EXPECT_EQ(trap.error().message(), "Failed to read file");
}

}  // namespace
}  // namespace tavo::rurerizivo
