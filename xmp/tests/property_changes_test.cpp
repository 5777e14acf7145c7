#include "xmp/property_changes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exif/exif.hpp"
#include "exif/exif_fields.hpp"
#include "exif/tests/exif_builder.hpp"
#include "test_support.hpp"
#include "xmp/file_io.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/summary.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using ::testing::HasSubstr;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;
using testing::xmp_doc;
using Change = AssetPropertyChange;

std::vector<Change> change_list(std::initializer_list<Change> list) { return list; }

TEST(PropertyChanges, PickFlagFollowsTheLastTaggedAndHide) {
    struct Case {
        std::vector<Change> list;
        std::optional<bool> good;  // after starting from good=true
    };
    const Case cases[] = {
        {change_list({{Change::Tagged{true}}, {Change::Hide{true}}}), true},
        {change_list({{Change::Tagged{false}}, {Change::Hide{true}}}), false},
        {change_list({{Change::Tagged{false}}}), std::nullopt},
        {change_list({{Change::Hide{std::nullopt}}}), std::nullopt},
        {change_list({{Change::Tagged{true}}, {Change::Tagged{false}}}), std::nullopt},
        {change_list({{Change::Hide{true}}, {Change::Tagged{std::nullopt}}}), false},
        {change_list({{Change::Color{"Red"}}}), true},  // neither: left alone
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto packet = XmpPacket::try_from_str(xmp_doc("xmpDM:good=\"True\""));
        ASSERT_TRUE(packet.ok());
        ASSERT_TRUE(apply_asset_property_changes(*packet, cases[i].list).ok()) << i;
        EXPECT_EQ(packet->get_bool(ns::xmp_dm, "good"), cases[i].good) << i;
    }
}

TEST(PropertyChanges, FieldsAreSetAndClearedInListOrder) {
    auto packet = XmpPacket::try_from_str(
        xmp_doc("xmp:Label=\"Blue\" tiff:Orientation=\"6\" crs:HasCrop=\"True\" "
                "crs:CropLeft=\"0.1\" crs:CropTop=\"0.1\" crs:CropRight=\"0.9\" "
                "crs:CropBottom=\"0.9\" crs:CropAngle=\"0\""));
    ASSERT_TRUE(packet.ok());
    const auto list = change_list({
        {Change::Rating{"+3"}},
        {Change::Color{"Red"}},
        {Change::Color{std::nullopt}},
        {Change::Rotation{std::nullopt}},
        {Change::CaptureTime{make_local_date_time(2023, 8, 15, 12, 0, 0, 250'000'000)}},
        {Change::CropChange{std::nullopt}},
    });
    ASSERT_TRUE(apply_asset_property_changes(*packet, list).ok());
    EXPECT_EQ(packet->get_text(ns::xmp, "Rating"), "+3");
    EXPECT_FALSE(packet->exists(ns::xmp, "Label"));
    EXPECT_FALSE(packet->exists(ns::tiff, "Orientation"));
    auto t = xmp_capture_time(*packet);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(format_local_date_time(*t), "2023-08-15T12:00:00.250");
    EXPECT_EQ(packet->get_bool(ns::crs, "HasCrop"), false);
    EXPECT_FALSE(packet->exists(ns::crs, "CropLeft"));
    EXPECT_EQ(packet->get_bool(ns::crs, "AlreadyApplied"), false);
}

TEST(SidecarLookup, FindsTheSameStemInAnyExtensionCase) {
    TempDir dir;
    write_file(dir / "IMG_0001.XMP", "x");
    write_file(dir / "img_0002.xmp", "x");
    EXPECT_EQ(find_sidecar_case_insensitive(dir / "IMG_0001.xmp"), dir / "IMG_0001.XMP");
    // The stem must match exactly.
    EXPECT_EQ(find_sidecar_case_insensitive(dir / "IMG_0002.xmp"), std::nullopt);
    EXPECT_EQ(find_sidecar_case_insensitive(dir / "IMG_0001"), std::nullopt);
    EXPECT_EQ(find_sidecar_case_insensitive(dir / "missing" / "a.xmp"), std::nullopt);
    EXPECT_EQ(sidecar_path_for(dir / "IMG_0001.CR2"), dir / "IMG_0001.XMP");
    EXPECT_EQ(sidecar_path_for(dir / "IMG_0003.CR2"), dir / "IMG_0003.xmp");
    // With both cases present, the sidecar named exactly as the system names it.
    write_file(dir / "IMG_0004.XMP", "x");
    write_file(dir / "IMG_0004.xmp", "x");
    EXPECT_EQ(sidecar_path_for(dir / "IMG_0004.CR2"), dir / "IMG_0004.xmp");
}

TEST(SidecarWriter, CreatesOrUpdatesTheSidecarAndKeepsOtherSettings) {
    TempDir dir;
    const auto list = change_list({{Change::Rating{"4"}}, {Change::Tagged{true}}});
    ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0001.CR2", list).ok());
    const auto created = read_file(dir / "IMG_0001.xmp");
    EXPECT_THAT(created, StartsWith(std::string(kSidecarDeclaration) + "<x:xmpmeta"));
    EXPECT_THAT(created, HasSubstr("\n\t<rdf:RDF"));
    EXPECT_THAT(created, HasSubstr("<xmp:Rating>4</xmp:Rating>"));

    // An existing sidecar (upper-case extension) keeps what other applications wrote.
    write_file(dir / "IMG_0002.XMP", xmp_doc("crs:Exposure2012=\"+1.00\" xmp:Rating=\"1\""));
    ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0002.NEF", list).ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "IMG_0002.xmp"));
    auto packet = read_sidecar_for_update(dir / "IMG_0002.XMP");
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(packet->get_text(ns::crs, "Exposure2012"), "+1.00");
    EXPECT_EQ(packet->get_text(ns::xmp, "Rating"), "4");
    EXPECT_EQ(packet->get_bool(ns::xmp_dm, "good"), true);
}

// A sidecar that cannot be read or parsed may hold another application's develop
// settings: the write fails and the file stays byte for byte.
TEST(SidecarWriter, UnreadableOrCorruptSidecarIsNeverReplaced) {
    TempDir dir;
    const std::pair<const char*, std::string> cases[] = {
        {"corrupt", "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF crs:Exposure2012"},
        {"latin1", xmp_doc("xmp:Label=\"Caf\xE9\"")},
    };
    for (const auto& [stem, content] : cases) {
        const auto sidecar = dir / (std::string(stem) + ".xmp");
        write_file(sidecar, content);
        auto r = write_xmp_sidecar(dir / (std::string(stem) + ".ARW"),
                                   change_list({{Change::Rating{"5"}}}));
        ASSERT_FALSE(r.ok()) << stem;
        EXPECT_EQ(read_file(sidecar), content) << stem;
    }
}

// The desktop writes sidecars in attribute form with "Red"; the engine's write of the same
// values (its label "red") leaves the file byte for byte, and so does a JPEG's own packet.
TEST(SidecarWriter, TheSameValuesLeaveTheFileAsItIs) {
    TempDir dir;
    const std::string desktop_form = xmp_doc("xmp:Rating=\"4\" xmp:Label=\"Red\"");
    write_file(dir / "IMG_0005.xmp", desktop_form);
    const auto same = change_list({{Change::Rating{"4"}}, {Change::Color{"red"}}});
    ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0005.CR3", same).ok());
    EXPECT_EQ(read_file(dir / "IMG_0005.xmp"), desktop_form);
    // A changed value is written, the label by its one name.
    ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0005.CR3",
                                  change_list({{Change::Rating{"2"}}, {Change::Color{"red"}}}))
                    .ok());
    auto packet = read_sidecar_for_update(dir / "IMG_0005.xmp");
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(packet->get_text(ns::xmp, "Rating"), "2");
    EXPECT_EQ(packet->get_text(ns::xmp, "Label"), "Red");
    // In the attribute form the desktop gave it; a sidecar in element form stays so.
    const std::string changed = read_file(dir / "IMG_0005.xmp");
    EXPECT_THAT(changed, HasSubstr("xmp:Rating=\"2\""));
    EXPECT_THAT(changed, ::testing::Not(HasSubstr("<xmp:Rating>")));
    ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0006.CR3", same).ok());
    ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0006.CR3", change_list({{Change::Rating{"1"}}})).ok());
    EXPECT_THAT(read_file(dir / "IMG_0006.xmp"), HasSubstr("<xmp:Rating>1</xmp:Rating>"));

    const auto jpeg = dir / "b.jpg";
    testing::write_jpeg(jpeg);
    ASSERT_TRUE(write_embedded_xmp(jpeg, same).ok());
    const std::string written = read_file(jpeg);
    ASSERT_TRUE(write_embedded_xmp(jpeg, change_list({{Change::Color{"RED"}}})).ok());
    EXPECT_EQ(read_file(jpeg), written);
}

// Another program's sidecar is kept aside as it was, once, before the engine first rewrites
// it; the engine's own sidecars, and a write that changes nothing, leave no backup.
TEST(SidecarWriter, AnotherProgramsSidecarIsKeptAsideOnceBeforeTheFirstRewrite) {
    TempDir dir;
    const std::string foreign =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Image::ExifTool 12.57\">"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmp:Rating=\"2\">"
        "<dc:subject><rdf:Bag><rdf:li>bride</rdf:li></rdf:Bag></dc:subject>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    write_file(dir / "IMG_0010.XMP", foreign);
    // The same rating: nothing is written, so nothing is kept aside.
    ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0010.NEF", change_list({{Change::Rating{"2"}}})).ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "IMG_0010.xmp.bak"));
    ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0010.NEF", change_list({{Change::Rating{"5"}}})).ok());
    EXPECT_EQ(read_file(dir / "IMG_0010.xmp.bak"), foreign);
    // The next rewrite finds the engine's own toolkit on the file, and the backup stays the
    // other program's.
    ASSERT_TRUE(write_xmp_sidecar(dir / "IMG_0010.NEF",
                                  change_list({{Change::Rating{"1"}}, {Change::Tagged{true}}}))
                    .ok());
    EXPECT_EQ(read_file(dir / "IMG_0010.xmp.bak"), foreign);
    auto packet = read_sidecar_for_update(dir / "IMG_0010.XMP");
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(packet->get_text(ns::xmp, "Rating"), "1");
    EXPECT_THAT(read_file(dir / "IMG_0010.XMP"), HasSubstr("bride"));

    // A sidecar the engine made, pick flag included, is rewritten without a backup.
    const auto photo = dir / "IMG_0011.CR3";
    ASSERT_TRUE(
        write_xmp_sidecar(photo, change_list({{Change::Rating{"3"}}, {Change::Tagged{true}}}))
            .ok());
    ASSERT_TRUE(write_xmp_sidecar(photo, change_list({{Change::Rating{"4"}}})).ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "IMG_0011.xmp.bak"));
}

// Another editor reads an empty label as a colour: no label leaves no property, in a
// sidecar and in a JPEG's own packet, and every colour is written by one name whatever
// case it came in or the file held.
TEST(LabelWriters, NoLabelRemovesThePropertyAndColoursHaveOneName) {
    struct Case {
        const char* held;  // the label the file holds before, or none
        std::optional<std::string> label;
        std::optional<std::string> written;  // none: no xmp:Label in the file
    };
    const Case cases[] = {
        {"Red", std::nullopt, std::nullopt}, {"Red", "", std::nullopt},
        {"Red", "None", std::nullopt},       {"Red", "none", std::nullopt},
        {nullptr, "", std::nullopt},         {nullptr, "blue", "Blue"},
        {"green", "green", "Green"},         {"Blue", "PURPLE", "Purple"},
        {nullptr, "yellow", "Yellow"},       {nullptr, "Red", "Red"},
        {"Red", "Approved", "Approved"},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        const std::string what = std::string(c.held ? c.held : "(none)") + " -> " +
                                 (c.label ? "\"" + *c.label + "\"" : "(none)");
        const std::string stem = "IMG_" + std::to_string(++n);
        if (c.held)
            write_file(dir / (stem + ".xmp"),
                       xmp_doc(std::string("xmp:Rating=\"2\" xmp:Label=\"") + c.held + "\""));
        const auto changes = change_list({{Change::Color{c.label}}});
        ASSERT_TRUE(write_xmp_sidecar(dir / (stem + ".NEF"), changes).ok()) << what;
        const std::string text = read_file(dir / (stem + ".xmp"));
        auto packet = read_sidecar_for_update(dir / (stem + ".xmp"));
        ASSERT_TRUE(packet.ok()) << what;
        EXPECT_EQ(packet->get_text(ns::xmp, "Label"), c.written) << what;
        if (!c.written) EXPECT_THAT(text, ::testing::Not(HasSubstr("Label"))) << what;

        const auto jpeg = dir / (stem + ".jpg");
        testing::write_jpeg(jpeg);
        if (c.held)
            ASSERT_TRUE(write_embedded_xmp(jpeg, change_list({{Change::Color{c.held}}})).ok());
        ASSERT_TRUE(write_embedded_xmp(jpeg, changes).ok()) << what;
        auto read = file_io::read_file_xmp(jpeg, file_io::kReadOnlyXmp);
        ASSERT_TRUE(read.packet.ok()) << what;
        const auto embedded = read.packet->has_value() ? (*read.packet)->get_text(ns::xmp, "Label")
                                                       : std::optional<std::string>();
        EXPECT_EQ(embedded, c.written) << what;
    }
}

TEST(EmbeddedWriter, JpegGetsAPacketWithTheChanges) {
    TempDir dir;
    const auto jpeg = dir / "a.jpg";
    testing::write_jpeg(jpeg);
    ASSERT_TRUE(write_embedded_xmp(jpeg, change_list({{Change::Color{"Green"}}})).ok());
    auto read = file_io::read_file_xmp(jpeg, file_io::kReadOnlyXmp);
    ASSERT_TRUE(read.packet.ok()) << read.packet.error().chain();
    ASSERT_TRUE(read.packet->has_value());
    EXPECT_EQ((*read.packet)->get_text(ns::xmp, "Label"), "Green");

    auto missing = write_embedded_xmp(dir / "missing.jpg", change_list({{Change::Rating{"1"}}}));
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().message(), StartsWith("Error opening file"));
}

// Writing the packet also rewrites the JPEG's EXIF from it: the EXIF capture time, camera
// and lens must survive a change that does not touch them.
TEST(EmbeddedWriter, ExifOfTheJpegSurvives) {
    TempDir dir;
    using exif::testing::TiffBuilder;
    TiffBuilder exif(exif::testing::Order::Little);
    exif.ascii(TiffBuilder::Ifd::Ifd0, 272, "Camera X")
        .ascii(TiffBuilder::Ifd::Exif, 36867, "2024:01:02 03:04:05")
        .ascii(TiffBuilder::Ifd::Exif, 42036, "Lens 85");
    const auto plain = dir / "plain.jpg";
    testing::write_jpeg(plain);
    const auto with_exif = dir / "exif.jpg";
    const auto jpeg_bytes = read_file(plain);
    exif::testing::write_file(
        with_exif.string(),
        exif::testing::insert_exif_into_jpeg(
            exif::testing::Bytes(jpeg_bytes.begin(), jpeg_bytes.end()), exif.build()));
    ASSERT_TRUE(write_embedded_xmp(with_exif, change_list({{Change::Rating{"2"}}})).ok());
    auto bytes = read_file(with_exif);
    auto block = exif::read_exif_from_buffer(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(block.ok()) << block.error().chain();
    auto t = exif::exif_capture_time(*block);
    ASSERT_TRUE(t);
    EXPECT_EQ(base::format_db(*t), "2024-01-02 03:04:05");
    EXPECT_EQ(exif::exif_ascii_field(*block, 272, exif::ExifGroup::Tiff), "Camera X");
    EXPECT_EQ(exif::exif_ascii_field(*block, 42036, exif::ExifGroup::Exif), "Lens 85");
    auto read = file_io::read_file_xmp(with_exif, file_io::kReadOnlyXmp);
    ASSERT_TRUE(read.packet.ok());
    ASSERT_TRUE(read.packet->has_value());
    EXPECT_EQ((*read.packet)->get_text(ns::xmp, "Rating"), "2");
}

}  // namespace
}  // namespace tavo::xmp
