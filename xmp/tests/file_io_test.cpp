/*
 * Exercises reading and writing XMP in photo files through file_io, using real files in temporary
 * folders. Opening a path gives a result that holds either a handle or an error; a packet is read
 * from the handle as an optional, and a write consumes the handle, so looking at the file again
 * takes a new open. Inner scopes end a handle's life before the file is reopened or its bytes
 * compared. HEIF photos are read by path and flags instead, with no handle held by the test.
 */
#include "xmp/file_io.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "heif/tests/heif_fixtures.hpp"
#include "test_support.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Directory iteration has no defined order, so the names are sorted to let callers compare them
// with a fixed list.
std::vector<std::string> folder_listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The explicit length 12 keeps the NUL inside the first path; built from the literal alone, the
// string would end at "/tmp/a". The byte 0xFF in the second can't occur in UTF-8.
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
            // A file without a packet gives an empty optional here, although opening it succeeded.
            EXPECT_FALSE(file_io::read_xmp(*handle).has_value()) << path;
            XmpPacket packet;
            ASSERT_TRUE(packet.set_text(ns::tavo_core, "DevelopSettings", "abc").ok());
            ASSERT_TRUE(packet.set_text(ns::xmp, "Rating", "4").ok());
            // The handle is moved into the write and must not be used afterwards.
            auto written = file_io::write_xmp(std::move(*handle), packet);
            ASSERT_TRUE(written.ok()) << written.error().chain();
        }
        // A fresh handle makes the values come from the file, not from the packet built above.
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
    // The second string needs its length because it starts with a NUL. The brand text therefore
    // begins at offset 68 of 76 bytes.
    const std::string bytes = std::string(64, '\x42') + std::string("\0\1\2\3", 4) + "ftypcrx ";
    write_file(raw, bytes);
    auto handle = file_io::open(raw);
    // Opening succeeds even for this file; the refusal comes from the write.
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
    // Taken after the first handle has gone, so the snapshot already holds the "Red" packet.
    const auto before = read_file(jpeg);
    {
        auto handle = file_io::open(jpeg);
        ASSERT_TRUE(handle.ok());
        auto packet = file_io::read_xmp(*handle);
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->get_text(ns::xmp, "Label"), "Red");
        // Changes only the packet in memory: it is never passed to write_xmp, so "Blue" must not
        // reach the file when the handle is released.
        ASSERT_TRUE(packet->set_text(ns::xmp, "Label", "Blue").ok());
    }
    EXPECT_EQ(read_file(jpeg), before);
}

// The toolkit has no HEIF handler: a HEIF photo's packet comes from its XMP metadata item,
// whichever read flags the caller uses.
TEST(XmpFileIo, HeifPacketIsReadFromTheContainer) {
    TempDir dir;
    const std::string packet_text =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"4\" "
        "xmp:Label=\"Purple\"/></rdf:RDF></x:xmpmeta>";
    const auto image = heif::testing::two_colour_image(32, 32);
    const auto with_xmp = dir / "a.heic";
    // The upper-case extension checks that the name's case doesn't matter.
    const auto without_xmp = dir / "b.HEIF";
    heif::testing::write_file(
        with_xmp, heif::testing::encode_heif(image, {}, heif_orientation_normal, packet_text));
    heif::testing::write_file(without_xmp, heif::testing::encode_heif(image));
    const auto broken = dir / "c.heic";
    auto bytes = heif::testing::encode_heif(image, {}, heif_orientation_normal, packet_text);
    // The packet text alone is longer than 40 bytes, so the cut file can't hold it whole.
    bytes.resize(40);
    heif::testing::write_file(broken, bytes);

    for (auto flags : {file_io::kReadOnlyXmp, file_io::kOnlyXmpLimitedScanning}) {
        auto read = file_io::read_file_xmp(with_xmp, flags);
        ASSERT_TRUE(read.packet.ok()) << read.packet.error().chain();
        // The result and the optional inside it are checked separately: a photo without XMP is a
        // success with no value, a damaged one is an error.
        ASSERT_TRUE(read.packet->has_value());
        EXPECT_EQ((*read.packet)->get_text(ns::xmp, "Rating"), "4");
        EXPECT_EQ((*read.packet)->get_text(ns::xmp, "Label"), "Purple");

        read = file_io::read_file_xmp(without_xmp, flags);
        ASSERT_TRUE(read.packet.ok()) << read.packet.error().chain();
        EXPECT_FALSE(read.packet->has_value());

        read = file_io::read_file_xmp(broken, flags);
        // `created` is true even though reading the packet fails, so it can't stand in for a check
        // of `packet`.
        EXPECT_TRUE(read.created);
        ASSERT_FALSE(read.packet.ok());
        EXPECT_THAT(read.packet.error().message(), ::testing::StartsWith("Failed to read HEIF"));
    }
}

}  // namespace
}  // namespace tavo::xmp
