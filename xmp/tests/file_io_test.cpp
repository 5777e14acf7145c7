#include "xmp/file_io.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> folder_listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(XmpFileIo, PathsThatAreNotCTextAreRefused) {
    for (const std::string& path :
         {std::string("/tmp/a\0b.jpg", 12), std::string("/tmp/\xff.jpg")}) {
        auto handle = file_io::open(path);
        ASSERT_FALSE(handle.ok());
        EXPECT_EQ(handle.error().message(), "Could not convert path to C string");
    }
}

TEST(XmpFileIo, MissingFileFailsToOpen) {
    TempDir dir;
    EXPECT_FALSE(file_io::open(dir / "missing.jpg").ok());
}

// For JPEG and DNG alike: no packet at first, a written packet afterwards.
TEST(XmpFileIo, FileWithoutPacketReadsAbsentThenTakesAWrittenPacket) {
    TempDir dir;
    const auto jpeg = dir / "a.jpg";
    const auto dng = dir / "b.dng";
    testing::write_jpeg(jpeg);
    testing::write_tiff(dng);
    for (const auto& path : {jpeg, dng}) {
        {
            auto handle = file_io::open(path);
            ASSERT_TRUE(handle.ok()) << handle.error().chain();
            EXPECT_FALSE(file_io::read_xmp(*handle).has_value()) << path;
            XmpPacket packet;
            ASSERT_TRUE(packet.set_text(ns::tavo_core, "DevelopSettings", "abc").ok());
            ASSERT_TRUE(packet.set_text(ns::xmp, "Rating", "4").ok());
            auto written = file_io::write_xmp(std::move(*handle), packet);
            ASSERT_TRUE(written.ok()) << written.error().chain();
        }
        auto handle = file_io::open(path);
        ASSERT_TRUE(handle.ok());
        auto packet = file_io::read_xmp(*handle);
        ASSERT_TRUE(packet.has_value()) << path;
        EXPECT_EQ(packet->get_text(ns::tavo_core, "DevelopSettings"), "abc");
        EXPECT_EQ(packet->get_text(ns::xmp, "Rating"), "4");
    }
    // The update was swapped in: no temporary file is left beside the photos.
    EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"a.jpg", "b.dng"}));
}

TEST(XmpFileIo, RawFileThatCannotTakeXmpIsLeftByteForByte) {
    TempDir dir;
    const auto raw = dir / "IMG_0001.CR3";
    const std::string bytes = std::string(64, '\x42') + std::string("\0\1\2\3", 4) + "ftypcrx ";
    write_file(raw, bytes);
    auto handle = file_io::open(raw);
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    XmpPacket packet;
    ASSERT_TRUE(packet.set_text(ns::xmp, "Rating", "5").ok());
    auto written = file_io::write_xmp(std::move(*handle), packet);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "Can't write XMP into RAW file");
    EXPECT_EQ(read_file(raw), bytes);
}

TEST(XmpFileIo, ReleasingAnUnwrittenHandleLeavesTheFileUnchanged) {
    TempDir dir;
    const auto jpeg = dir / "a.jpg";
    testing::write_jpeg(jpeg);
    {
        auto handle = file_io::open(jpeg);
        ASSERT_TRUE(handle.ok());
        XmpPacket packet;
        ASSERT_TRUE(packet.set_text(ns::xmp, "Label", "Red").ok());
        ASSERT_TRUE(file_io::write_xmp(std::move(*handle), packet).ok());
    }
    const auto before = read_file(jpeg);
    {
        auto handle = file_io::open(jpeg);
        ASSERT_TRUE(handle.ok());
        auto packet = file_io::read_xmp(*handle);
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->get_text(ns::xmp, "Label"), "Red");
        ASSERT_TRUE(packet->set_text(ns::xmp, "Label", "Blue").ok());
    }
    EXPECT_EQ(read_file(jpeg), before);
}

}  // namespace
}  // namespace tavo::xmp
