/*
 * Checks the byte readers by running the same operations through a file reader and a memory
 * reader, so the memory reader serves as the reference for results, errors and positions. The
 * other tests pin the exact text of open failures and the limit that read_bounded applies to a
 * requested length. The agreement test writes its own input file and removes it at the end.
 */
#include "exif/io.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "base/tests/temp_dir.hpp"
#include "exif/tests/exif_builder.hpp"

namespace tavo::exif {
namespace {

// The buffered file reader and the memory reader agree on every mix of small reads,
// large reads and seeks, across buffer boundaries.
TEST(BufferedFileReader, AgreesWithTheMemoryReader) {
    std::vector<std::uint8_t> data(30000);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    const base::testing::TempDir dir("exif-io");
    const auto path = dir / "reader.bin";
    testing::write_file(path.string(), data);
    // The 4096-byte buffer is far smaller than the 30000-byte file, so the steps must cross buffer
    // edges.
    auto file = BufferedFileReader::open(path, 4096);
    ASSERT_TRUE(file.ok());
    MemoryReader memory(data);

    struct Step {
        std::uint64_t seek;  // UINT64_MAX: no seek
        std::size_t read;
    };
    // The read at 4090 spans offsets 4090 to 4101 and so crosses 4096. The read of 20 at 29990
    // would end at 30010 and must fail. The step after it has no seek, so it also compares where a
    // failed read leaves each reader.
    const std::vector<Step> steps = {{UINT64_MAX, 10},   {UINT64_MAX, 5000}, {4090, 12},
                                     {100, 3},           {29990, 20},        {UINT64_MAX, 5},
                                     {35000, 8},         {0, 30000},         {8191, 2},
                                     {UINT64_MAX, 8192}, {12000, 4096},      {UINT64_MAX, 1}};
    for (const auto& s : steps) {
        if (s.seek != UINT64_MAX) {
            ASSERT_TRUE(file->seek(s.seek).ok());
            ASSERT_TRUE(memory.seek(s.seek).ok());
        }
        std::vector<std::uint8_t> a(s.read), b(s.read);
        auto ra = file->read_exact(a);
        auto rb = memory.read_exact(b);
        ASSERT_EQ(ra.ok(), rb.ok());
        if (ra.ok()) {
            EXPECT_EQ(a, b);
        } else {
            EXPECT_TRUE(ra.error().is_unexpected_eof());
        }
        EXPECT_EQ(file->position(), memory.position()) << s.seek << " " << s.read;
    }
    EXPECT_EQ(*file->length(), 30000u);
    std::filesystem::remove(path);
}

TEST(BufferedFileReader, OpenFailuresCarryTheSystemError) {
    auto missing = BufferedFileReader::open("/nonexistent/exif/file");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    auto dir = BufferedFileReader::open(std::filesystem::temp_directory_path());
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
}

// From position 40 of 100 bytes, 60 fits exactly and 61 is one too many. UINT64_MAX catches a
// check that adds, since 40 + UINT64_MAX wraps to 39.
TEST(ReadBounded, RefusesLengthsBeyondTheSourceBeforeAllocating) {
    const std::vector<std::uint8_t> data(100, 7);
    MemoryReader reader(data);
    ASSERT_TRUE(reader.seek(40).ok());
    EXPECT_TRUE(read_bounded(reader, 60).ok());
    ASSERT_TRUE(reader.seek(40).ok());
    auto r = read_bounded(reader, 61);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_unexpected_eof());
    ASSERT_TRUE(reader.seek(40).ok());
    EXPECT_FALSE(read_bounded(reader, UINT64_MAX).ok());
}

}  // namespace
}  // namespace tavo::exif
