// A photo's capture time read from its XMP sidecar.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "rurerizivo/sidecar.hpp"

namespace tavo::rurerizivo {
namespace {

// The date goes into the attribute value as it stands, with no XML escaping, so callers pass text
// without quotes or ampersands.
std::string packet(const std::string& date) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
           "exif:DateTimeOriginal=\"" +
           date + "\"/></rdf:RDF></x:xmpmeta>";
}

// Only the last extension is replaced, so "a.b.NEF" keeps its ".b". A leading dot starts a name,
// not an extension, so ".hidden" gains ".xmp" and loses nothing.
TEST(Sidecar, PathReplacesTheExtension) {
    EXPECT_EQ(sidecar_path("/Shoot/IMG_0001.CR3"), "/Shoot/IMG_0001.xmp");
    EXPECT_EQ(sidecar_path("/Shoot/a.b.NEF"), "/Shoot/a.b.xmp");
    EXPECT_EQ(sidecar_path("/Shoot/IMG"), "/Shoot/IMG.xmp");
    EXPECT_EQ(sidecar_path("/Shoot/.hidden"), "/Shoot/.hidden.xmp");
}

TEST(Sidecar, CaptureTimeOrTheReasonThereIsNone) {
    const base::testing::TempDir dir("rurerizivo");
    // Blank lines and spaces around the packet must not stop it from being parsed.
    dir.write("IMG_0001.xmp", "\n\n  " + packet("2023-06-17T14:03:22+02:00") + "\n");
    auto time = capture_time_from_sidecar(dir / "IMG_0001.CR3");
    ASSERT_TRUE(time.ok()) << time.error().chain();
    // The "+02:00" is not applied: the expected time is the wall clock's 14:03:22, not 12:03:22
    // UTC.
    EXPECT_EQ(time->time_since_epoch(),
              std::chrono::sys_days(std::chrono::year(2023) / 6 / 17).time_since_epoch() +
                  std::chrono::hours(14) + std::chrono::minutes(3) + std::chrono::seconds(22));

    auto none = capture_time_from_sidecar(dir / "IMG_0002.CR3");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "could not read sidecar");
    // A date without a time of day counts as unreadable, not as midnight.
    dir.write("IMG_0003.xmp", packet("2023-06-17"));
    EXPECT_EQ(capture_time_from_sidecar(dir / "IMG_0003.CR3").error().message(),
              "Failed to read exif date time original value from XMP");
    dir.write("IMG_0004.xmp", "<x:xmpmeta");
    EXPECT_EQ(capture_time_from_sidecar(dir / "IMG_0004.CR3").error().message(),
              "could not create xmp meta");
    // Bytes that are not UTF-8 give the same message as the missing sidecar of IMG_0002.
    dir.write("IMG_0005.xmp", "\xff\xfe");
    EXPECT_EQ(capture_time_from_sidecar(dir / "IMG_0005.CR3").error().message(),
              "could not read sidecar");
}

}  // namespace
}  // namespace tavo::rurerizivo
