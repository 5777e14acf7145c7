/*
 * Checks how XMP sidecars and the XMP packet inside a JPEG are updated, by writing real files into
 * a temporary folder and reading them back. Most tests put down a sidecar, apply an XmpPatch with
 * update_xmp_sidecar or a photo's rating with update_rating_sidecar, then compare bytes, backups
 * and error messages. Results are also handed to independent readers, the XMP toolkit and
 * exiftool, and to darktable where it is installed, so a packet has to make sense to other
 * programs too. Each fixture test has a folder of its own; within a test the steps often build on
 * the files left by the steps before, so their order matters.
 */
#include "desktop/xmp/xmp_update.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/core/ui_language.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/xmp_oracle.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

// The namespace URIs are spelled out here so that expected packets are compared with literal text.
// XML matches a namespace by its exact string, so one changed character would turn the properties
// into unknown ones for other readers.
constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kXmpNs = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view kCrsNs = "http://ns.adobe.com/camera-raw-settings/1.0/";

// Both values go in as attributes, with no elements and no removals. An empty label is still a
// value here: it is written as xmp:Label="" and does not remove the property, unlike the path
// through update_rating_sidecar.
XmpPatch update_rating(std::string_view stars, std::string_view label) {
    return XmpPatch{
        {{"xmp:Rating", std::string(stars)}, {"xmp:Label", std::string(label)}}, {}, {}};
}

// What another application leaves: a packet wrapper, a comment, develop settings on a
// self-closing Description, and its own indentation.
const std::string kForeignSidecar = fmt::format(
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 7.0-c000 1.000000\">\n"
    "\t<rdf:RDF xmlns:rdf=\"{}\">\n"
    "\t\t<!-- <rdf:Description xmp:Rating=\"5\"/> -->\n"
    "\t\t<rdf:Description rdf:about=\"\"\n"
    "\t\t    xmlns:crs=\"{}\"\n"
    "\t\t  crs:Version=\"16.0\" crs:ProcessVersion=\"11.0\"\n"
    "\t\t  crs:WhiteBalance=\"Custom\" crs:Temperature=\"5200\"/>\n"
    "\t</rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>",
    kRdf, kCrsNs);

// The names in a folder that are temporary files of the sidecar writer.
std::vector<std::string> temporaries(const fs::path& folder) {
    // An empty result after an update means the writer renamed or removed its temporary file, on
    // failing paths as well as on successful ones.
    std::vector<std::string> out;
    for (const auto& name : testing::list_names(folder)) {
        if (name.find(".tavo-tmp-") != std::string::npos) out.push_back(name);
    }
    return out;
}

// Every packet the writer leaves must be XMP to the toolkit.
void expect_xmp(const fs::path& file) {
    // The toolkit helper returns nothing when it accepts the packet, so any value is a refusal.
    // The file text is printed with a failure because the reason alone rarely shows which edit
    // broke the packet.
    EXPECT_EQ(testing::xmp_toolkit_refusal(read_file(file)), std::nullopt) << read_file(file);
}

// The temporary folder is a member, so every test starts with an empty one and names such as
// IMG_1.xmp can be used again in another test.
class XmpUpdate : public ::testing::Test {
  protected:
    fs::path path(std::string_view name) const { return m_tmp / name; }
    TempDir m_tmp;
};

// Pins the exact layout of a packet made from nothing: toolkit name, indentation, one attribute
// per line. The crs namespace is declared even though this patch holds no crs property.
TEST_F(XmpUpdate, MissingSidecarBecomesAFreshPacketWithoutBackup) {
    const auto result = update_xmp_sidecar(path("IMG_1.xmp"), update_rating("3", "Red"));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, path("IMG_1.xmp").string());
    EXPECT_EQ(read_file(path("IMG_1.xmp")),
              fmt::format("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core "
                          "7.0-c000\">\n"
                          " <rdf:RDF xmlns:rdf=\"{}\">\n"
                          "  <rdf:Description rdf:about=\"\"\n"
                          "   xmlns:xmp=\"{}\"\n"
                          "   xmlns:crs=\"{}\"\n"
                          "   xmp:Rating=\"3\"\n"
                          "   xmp:Label=\"Red\">\n"
                          "  </rdf:Description>\n"
                          " </rdf:RDF>\n"
                          "</x:xmpmeta>\n",
                          kRdf, kXmpNs, kCrsNs));
    // The whole folder listing is compared, which rules out a .bak file and a leftover temporary
    // file in one check.
    EXPECT_EQ(testing::list_names(m_tmp.path()), std::vector<std::string>{"IMG_1.xmp"});
    expect_xmp(path("IMG_1.xmp"));
    // exiftool parses the file on its own, so this catches a packet that has the expected text but
    // would not be understood elsewhere. The rating comes back as a number, not as text.
    const auto tool = testing::exiftool_read(path("IMG_1.xmp"));
    EXPECT_EQ(tool["XMP-xmp:Rating"], 3);
    EXPECT_EQ(tool["XMP-xmp:Label"], "Red");

    // A fresh packet with elements and every namespace the patch uses; a missing folder is made.
    XmpPatch patch{{{"tiff:Make", "Canon"}, {"aux:Lens", "RF &amp; 50"}},
                   {{"dc:title", xmp_alt_text_xml("Tiệc")}},
                   {"exif:FNumber"}};
    // Attribute values are given to the patch already escaped: "RF &amp; 50" is copied as it
    // stands into the file, and exiftool then reads it as "RF & 50". Passing a bare ampersand
    // would give text that is not well-formed XML.
    ASSERT_TRUE(update_xmp_sidecar(path("new/folder/IMG_2.xmp"), patch).ok());
    const std::string fresh = read_file(path("new/folder/IMG_2.xmp"));
    EXPECT_THAT(fresh, HasSubstr("   xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
                                 "   xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
                                 "   xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
                                 "   xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\"\n"
                                 "   tiff:Make=\"Canon\"\n"
                                 "   aux:Lens=\"RF &amp; 50\">\n"
                                 "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Tiệc"
                                 "</rdf:li></rdf:Alt></dc:title>\n"
                                 "  </rdf:Description>\n"));
    // exif:FNumber is only in the removals. Removing a property from a sidecar that does not exist
    // is no error and must not declare its namespace.
    EXPECT_THAT(fresh, Not(HasSubstr("xmlns:exif=")));
    expect_xmp(path("new/folder/IMG_2.xmp"));
    const auto tool2 = testing::exiftool_read(path("new/folder/IMG_2.xmp"));
    EXPECT_EQ(tool2["XMP-aux:Lens"], "RF & 50");
    EXPECT_EQ(tool2["XMP-dc:Title"], "Tiệc");
}

TEST_F(XmpUpdate, ForeignSidecarKeepsEveryByteButThePatchedOnes) {
    const fs::path sidecar = path("DSC_1.xmp");
    write_file(sidecar, kForeignSidecar);
    ASSERT_TRUE(update_xmp_sidecar(sidecar, update_rating("4", "Green")).ok());
    // The expected text is the input with a single replacement, so the comparison covers every
    // other byte: the packet wrapper, the tabs, the comment and the missing newline at the end.
    std::string expected = kForeignSidecar;
    const std::string tail = "crs:Temperature=\"5200\"/>";
    // New attributes go behind the last existing one and before the "/>", so the Description stays
    // self-closing. The xmp namespace has to be declared along with them because this sidecar did
    // not know the prefix.
    expected.replace(expected.find(tail), tail.size(),
                     fmt::format("crs:Temperature=\"5200\"\n   xmlns:xmp=\"{}\"\n"
                                 "   xmp:Rating=\"4\"\n   xmp:Label=\"Green\"/>",
                                 kXmpNs));
    EXPECT_EQ(read_file(sidecar), expected);
    EXPECT_EQ(read_file(path("DSC_1.xmp.bak")), kForeignSidecar);
    expect_xmp(sidecar);

    // A later update changes the values where they stand and leaves the backup alone.
    ASSERT_TRUE(update_xmp_sidecar(sidecar, update_rating("2", "")).ok());
    const std::string second = read_file(sidecar);
    EXPECT_THAT(second, HasSubstr("   xmp:Rating=\"2\"\n   xmp:Label=\"\"/>"));
    // The rating keeps its length, "4" to "2", and the label shrinks from "Green" to nothing, so
    // exactly five bytes go. Any other difference would mean the update had touched or added
    // something else.
    EXPECT_EQ(second.size(), expected.size() - 5);
    // The backup still holds the text from before the first update, not the state between the two.
    // Overwriting it here would lose the other application's own file.
    EXPECT_EQ(read_file(path("DSC_1.xmp.bak")), kForeignSidecar);
    const auto tool = testing::exiftool_read(sidecar);
    EXPECT_EQ(tool["XMP-xmp:Rating"], 2);
    EXPECT_EQ(tool["XMP-crs:WhiteBalance"], "Custom");
    EXPECT_THAT(temporaries(m_tmp.path()), IsEmpty());
}

// Text without a usable Description cannot be patched, so a fresh packet takes its place. The old
// content is first saved twice: as .unreadable, which follows the latest such case, and as .bak,
// which keeps the earliest.
TEST_F(XmpUpdate, SidecarWithoutDescriptionIsKeptAsideAndReplaced) {
    const fs::path sidecar = path("IMG_3.xmp");
    write_file(sidecar, "notes from the client: <b>keep</b>");
    ASSERT_TRUE(update_xmp_sidecar(sidecar, update_rating("5", "Blue")).ok());
    EXPECT_EQ(read_file(path("IMG_3.xmp.unreadable")), "notes from the client: <b>keep</b>");
    EXPECT_EQ(read_file(path("IMG_3.xmp.bak")), "notes from the client: <b>keep</b>");
    EXPECT_THAT(read_file(sidecar), StartsWith("<x:xmpmeta "));
    EXPECT_EQ(read_xmp_text(read_file(sidecar), "xmp:Rating"), "5");
    expect_xmp(sidecar);

    // Each such update replaces the copy; the backup stays the first one.
    write_file(sidecar, "<rdf:Description truncated");
    // The text does contain "<rdf:Description", but the tag never ends, so it has to be treated
    // like a file without a Description. Finding the opening characters is not enough to patch it.
    ASSERT_TRUE(update_xmp_sidecar(sidecar, update_rating("1", "")).ok());
    EXPECT_EQ(read_file(path("IMG_3.xmp.unreadable")), "<rdf:Description truncated");
    EXPECT_EQ(read_file(path("IMG_3.xmp.bak")), "notes from the client: <b>keep</b>");

    // A copy that cannot be made stops the update with the sidecar unchanged.
    write_file(sidecar, "still no packet");
    // The copy from the step before has to go first, since a directory cannot be created where a
    // regular file stands. The directory then makes saving the unreadable text fail.
    fs::remove(path("IMG_3.xmp.unreadable"));
    fs::create_directory(path("IMG_3.xmp.unreadable"));
    const auto kept = update_xmp_sidecar(sidecar, update_rating("2", ""));
    ASSERT_FALSE(kept.ok());
    EXPECT_THAT(kept.error().message(), StartsWith("Không giữ được sidecar XMP không đọc được: "));
    // The order inside the update is what counts: the copy is made before the sidecar is replaced,
    // so a failed copy still leaves the only instance of the text in place.
    EXPECT_EQ(read_file(sidecar), "still no packet");
    EXPECT_THAT(temporaries(m_tmp.path()), IsEmpty());
}

TEST_F(XmpUpdate, FailuresLeaveTheSidecarAsItWas) {
    // Not UTF-8: nothing is written, not even a backup.
    const fs::path bad = path("IMG_4.xmp");
    // A lone byte E9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence, and the quote
    // that follows cannot continue it. The tag is otherwise complete, so the encoding is the
    // reason for the refusal.
    const std::string latin1 = "<rdf:Description xmp:Label=\"caf\xE9\"/>";
    write_file(bad, latin1);
    const auto read = update_xmp_sidecar(bad, update_rating("3", ""));
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.error().message(), StartsWith("Không đọc được sidecar XMP có sẵn: "));
    EXPECT_EQ(read_file(bad), latin1);
    // Reading comes before the backup. A sidecar that cannot be read is refused with no trace in
    // the folder, unlike one that reads well but holds no Description.
    EXPECT_FALSE(fs::exists(path("IMG_4.xmp.bak")));

    // A file where the folder must be.
    write_file(path("blocker"), "");
    // "blocker" is a regular file, so no folder can be made at that path. The error names the
    // folder step and not the write that would have come after it.
    const auto folder = update_xmp_sidecar(path("blocker/IMG_5.xmp"), update_rating("3", ""));
    ASSERT_FALSE(folder.ok());
    EXPECT_THAT(folder.error().message(), StartsWith("Không tạo được thư mục sidecar XMP: "));

    // A folder at the sidecar's name: it counts as missing and the final rename fails.
    fs::create_directories(path("IMG_6.xmp/inside"));
    const auto rename = update_xmp_sidecar(path("IMG_6.xmp"), update_rating("3", ""));
    ASSERT_FALSE(rename.ok());
    EXPECT_THAT(rename.error().message(), StartsWith("Không ghi được sidecar XMP: "));
    // The directory is not empty, and a file cannot be renamed over it. The check on its content
    // shows that the update did not clear the way by deleting it, and the next one that the
    // temporary file was removed after the failed rename.
    EXPECT_TRUE(fs::is_directory(path("IMG_6.xmp/inside")));
    EXPECT_THAT(temporaries(m_tmp.path()), IsEmpty());

    // An existing backup of any kind is never touched.
    write_file(path("IMG_7.xmp"), kForeignSidecar);
    // A directory at the backup's name counts as an existing backup. The update goes through and
    // leaves it alone, although the foreign sidecar would otherwise have been backed up.
    fs::create_directory(path("IMG_7.xmp.bak"));
    ASSERT_TRUE(update_xmp_sidecar(path("IMG_7.xmp"), update_rating("1", "")).ok());
    EXPECT_TRUE(fs::is_directory(path("IMG_7.xmp.bak")));
}

// The decision hangs on crs:ProcessVersion. If neither the sidecar nor the patch has one and the
// patch holds a develop setting, 11.0 is added, together with crs:Version 15.4 if that is missing
// too. With a ProcessVersion of 6.7 in the sidecar, or 10.0 in the patch, not even a missing
// crs:Version is filled in.
TEST_F(XmpUpdate, DevelopSettingsGetAProcessVersionOnlyWhenMissing) {
    // An empty version or process means that the property is expected to be absent, because the
    // reading below turns a missing value into an empty string. An empty order_check skips the
    // check of the position.
    struct Case {
        std::string attributes;  // of the existing Description
        std::vector<std::pair<std::string, std::string>> patch;
        std::string version, process;  // expected afterwards
        std::string order_check;       // a fragment showing where they went
    } cases[] = {
        {"",
         {{"crs:Exposure2012", "+0.50"}},
         "15.4",
         "11.0",
         "crs:Version=\"15.4\"\n   crs:ProcessVersion=\"11.0\"\n   crs:Exposure2012=\"+0.50\""},
        {R"(crs:ProcessVersion="6.7")", {{"crs:Exposure2012", "+0.50"}}, "", "6.7", ""},
        {R"(crs:Version="14.0")",
         {{"crs:Exposure2012", "+0.50"}},
         "14.0",
         "11.0",
         "crs:ProcessVersion=\"11.0\"\n   crs:Exposure2012"},
        {"", {{"crs:ProcessVersion", "10.0"}, {"crs:Tint", "3"}}, "", "10.0", ""},
        {"", {{"xmp:Rating", "1"}}, "", "", ""},  // no develop setting, no version
    };
    for (const auto& c : cases) {
        const fs::path sidecar = path("crs.xmp");
        write_file(sidecar, fmt::format("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                                        "xmlns:rdf=\"{}\"><rdf:Description rdf:about=\"\" "
                                        "xmlns:crs=\"{}\" {}/></rdf:RDF></x:xmpmeta>",
                                        kRdf, kCrsNs, c.attributes));
        ASSERT_TRUE(update_xmp_sidecar(sidecar, XmpPatch{c.patch, {}, {}}).ok());
        const std::string text = read_file(sidecar);
        EXPECT_EQ(read_xmp_text(text, "crs:Version").value_or(""), c.version) << text;
        EXPECT_EQ(read_xmp_text(text, "crs:ProcessVersion").value_or(""), c.process) << text;
        // The versions must come before the setting that caused them. In the first row the file
        // gets Version, ProcessVersion and then Exposure2012, each on its own line.
        if (!c.order_check.empty()) {
            EXPECT_THAT(text, HasSubstr(c.order_check));
        }
        expect_xmp(sidecar);
        fs::remove(sidecar);
        // The cases share one file name, so the backup is deleted as well. Otherwise the backup of
        // one case would still be there when the next one starts.
        fs::remove(path("crs.xmp.bak"));
    }
}

// One patch meets a sidecar in which properties stand in every form: as attributes, as elements on
// one or several lines, and spread over two Descriptions. Line ends and indentation are mixed on
// purpose, so that any reformatting shows up in the comparison.
TEST_F(XmpUpdate, AttributesElementsAndRemovalsInPlace) {
    const fs::path sidecar = path("IMG_8.xmp");
    const std::string original = fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        " <rdf:RDF xmlns:rdf=\"{0}\">\n"
        "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"{1}\" xmlns:crs=\"{2}\"\n"
        "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\" crs:WhiteBalance=\"Daylight\"\n"
        "    crs:Tint=\"+4\" dc:subject=\"old-style\">\n"
        "   <dc:title>\n"
        "    <rdf:Alt>\n"
        "     <rdf:li xml:lang=\"x-default\">Old</rdf:li>\n"
        "    </rdf:Alt>\n"
        "   </dc:title>\r\n"
        "\t<xmp:Label>Red</xmp:Label>\n"
        "   <dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">R</rdf:li></rdf:Alt></dc:rights>\n"
        "  </rdf:Description>\n"
        "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
        "    dc:title=\"Second\"/>\n"
        " </rdf:RDF>\n"
        "</x:xmpmeta>\n",
        kRdf, kXmpNs, kCrsNs);
    write_file(sidecar, original);
    XmpPatch patch;
    // "As Shot" does not replace the "Daylight" that is already there, while "Shade" does at the
    // end of this test. crs:Tint is listed twice, and -2 must win over +1.
    patch.attributes = {{"crs:WhiteBalance", "As Shot"},  // an existing white balance stays
                        {"crs:Tint", "+1"},
                        {"xmp:Label", "Purple"},  // an element property becomes that element
                        {"crs:Tint", "-2"}};      // the later value of a name wins
    // dc:subject exists only as an attribute and dc:rights only as an element. The first has to
    // change its form, while the second is replaced where it stands.
    patch.elements = {{"dc:subject", xmp_list_xml("Bag", {"a", "b"})},
                      {"dc:rights", xmp_alt_text_xml("New")}};
    // dc:title is held as an element in the first Description and as an attribute in the second.
    // One removal has to take both, or readers would still find a title.
    patch.removals = {"dc:title"};
    ASSERT_TRUE(update_xmp_sidecar(sidecar, patch).ok());

    std::string expected = original;
    // A fragment that is not found ends the helper before the erase, which would throw on npos.
    // Only the first occurrence is cut, so each fragment is long enough to point at the intended
    // place.
    auto cut = [&expected](std::string_view fragment) {
        const auto at = expected.find(fragment);
        ASSERT_NE(at, std::string::npos) << fragment;
        expected.erase(at, fragment.size());
    };
    auto swap = [&expected](std::string_view from, std::string_view to) {
        const auto at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    // Removing an attribute takes the white space in front of it along, here a line break and four
    // spaces, so the tag closes directly after what remains.
    cut("\n    dc:title=\"Second\"");
    // Removing an element takes its indentation and its line end, here "\r\n", so no blank line
    // stays behind and the tab before xmp:Label is kept.
    cut("   <dc:title>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">Old</rdf:li>\n"
        "    </rdf:Alt>\n   </dc:title>\r\n");
    swap("<xmp:Label>Red</xmp:Label>", "<xmp:Label>Purple</xmp:Label>");
    swap("<rdf:li xml:lang=\"x-default\">R</rdf:li>",
         "<rdf:li xml:lang=\"x-default\">New</rdf:li>");
    // dc:subject stands only as an attribute: the element takes its place, in the first
    // Description, so the property is not held twice.
    swap("  </rdf:Description>\n  <rdf:Description",
         "     <dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li></rdf:Bag></dc:subject>\n"
         "  </rdf:Description>\n  <rdf:Description");
    // A develop setting written into a sidecar without a process version brings one.
    swap("crs:Tint=\"+4\" dc:subject=\"old-style\">",
         "crs:Tint=\"-2\"\n   crs:Version=\"15.4\"\n   crs:ProcessVersion=\"11.0\">");
    // The comparison is on the whole file, so the untouched "Daylight", the second Description and
    // the rest of the layout are covered without checks of their own.
    EXPECT_EQ(read_file(sidecar), expected);
    EXPECT_EQ(read_file(path("IMG_8.xmp.bak")), original);
    expect_xmp(sidecar);

    // Another white balance is written over the one there.
    ASSERT_TRUE(
        update_xmp_sidecar(sidecar, XmpPatch{{{"crs:WhiteBalance", "Shade"}}, {}, {}}).ok());
    EXPECT_EQ(read_xmp_text(read_file(sidecar), "crs:WhiteBalance"), "Shade");
}

// A self-closing tag has no room for child elements. Its "/>" must become ">" and a closing tag
// must be added, while the remaining attributes keep their form.
TEST_F(XmpUpdate, ElementIntoASelfClosingDescriptionGivesItABody) {
    const fs::path sidecar = path("IMG_9.xmp");
    write_file(sidecar, kForeignSidecar);
    XmpPatch patch;
    // List items are passed as plain text and xmp_list_xml escapes them, so "R&D" becomes
    // "R&amp;D" in the file. Attribute values in a patch differ: they have to be escaped by the
    // caller.
    patch.elements = {{"dc:subject", xmp_list_xml("Bag", {"cô dâu", "R&D"})},
                      {"exif:ISOSpeedRatings", xmp_list_xml("Seq", {"400"})}};
    // crs:Temperature is really there and must go. xmp:Rating occurs only inside the XML comment,
    // so its removal must find nothing and leave the comment whole.
    patch.removals = {"crs:Temperature", "xmp:Rating"};
    ASSERT_TRUE(update_xmp_sidecar(sidecar, patch).ok());
    const std::string text = read_file(sidecar);
    // The line break directly after "Custom" shows that the space before crs:Temperature went with
    // it. What follows is the first of the added namespace declarations.
    EXPECT_THAT(text, HasSubstr("crs:WhiteBalance=\"Custom\"\n"));
    EXPECT_THAT(text, Not(HasSubstr("Temperature")));
    EXPECT_THAT(text, HasSubstr("   xmlns:exif=\"http://ns.adobe.com/exif/1.0/\">\n     "
                                "<dc:subject><rdf:Bag><rdf:li>cô dâu</rdf:li><rdf:li>R&amp;D"
                                "</rdf:li></rdf:Bag></dc:subject>\n"
                                "     <exif:ISOSpeedRatings>"));
    EXPECT_THAT(text, HasSubstr("</exif:ISOSpeedRatings>\n  </rdf:Description>\n\t</rdf:RDF>"));
    // The comment before the packet was not taken for a Description.
    EXPECT_THAT(text, HasSubstr("<!-- <rdf:Description xmp:Rating=\"5\"/> -->"));
    expect_xmp(sidecar);
    // XMP arrays are counted from 1, so dc:subject[2] is the second item. The toolkit returns it
    // unescaped, which shows that the ampersand was escaped once and not twice.
    EXPECT_EQ(
        testing::xmp_toolkit_property(text, "http://purl.org/dc/elements/1.1/", "dc:subject[2]"),
        "R&D");
    const auto tool = testing::exiftool_read(sidecar);
    EXPECT_EQ(tool["XMP-dc:Subject"], (nlohmann::json{"cô dâu", "R&D"}));
    EXPECT_EQ(tool["XMP-exif:ISO"], 400);
}

// Each update reads the file, changes it and writes it back whole. Two that overlap without a lock
// would each start from the same text, and the later write would drop the other's property. The
// file does not exist at first, so the first creation is part of the race too.
TEST_F(XmpUpdate, ConcurrentUpdatesOfOneSidecarAllLand) {
    const fs::path sidecar = path("IMG_10.xmp");
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The counter t is captured by value because the loop goes on changing it while the thread
        // runs. The rest is held by reference, which is fine because all threads are joined before
        // those variables end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const auto name = fmt::format("xmp:T{}N{}", t, i);
                const auto written = update_xmp_sidecar(sidecar, XmpPatch{{{name, "1"}}, {}, {}});
                EXPECT_TRUE(written.ok()) << written.error().message();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string text = read_file(sidecar);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            // Every thread and step has a property name of its own, 4 times 10 in all, so one lost
            // update shows up as one missing name, and the message says which.
            EXPECT_EQ(read_xmp_text(text, fmt::format("xmp:T{}N{}", t, i)), "1") << t << " " << i;
        }
    }
    expect_xmp(sidecar);
    EXPECT_THAT(temporaries(m_tmp.path()), IsEmpty());
}

TEST(XmpUpdateLocks, SlotsComeFromTheNormalisedLowerCasedPath) {
    EXPECT_EQ(sidecar_lock_slot(""), 37u);
    // Letter case, surrounding spaces and a trailing slash must not matter, otherwise two
    // spellings of one file could take different locks and update it at the same time. The next
    // check does the same for Unicode: "u" with a combining horn and acute against the single
    // letter "ứ".
    EXPECT_EQ(sidecar_lock_slot("/Photos/IMG_1.xmp"), sidecar_lock_slot(" /photos/img_1.xmp/ "));
    // Composed and decomposed forms of one name share a slot.
    EXPECT_EQ(sidecar_lock_slot("/a/Cu\xCC\x9B\xCC\x81.xmp"),
              sidecar_lock_slot("/a/c\xE1\xBB\xA9.xmp"));
    std::set<std::size_t> slots;
    for (int i = 0; i < 1000; ++i) {
        const auto slot = sidecar_lock_slot(fmt::format("/shoot/IMG_{}.xmp", i));
        // A slot outside the range would be no valid index, so the loop stops at the first one.
        // The bound also gives the count below its meaning: with every slot under the limit, an
        // equal count means that none is unused.
        ASSERT_LT(slot, kSidecarLockSlots);
        slots.insert(slot);
    }
    EXPECT_EQ(slots.size(), kSidecarLockSlots);  // every stripe is used
}

TEST_F(XmpUpdate, AtomicWriterLeavesNoTemporaryFile) {
    ASSERT_TRUE(write_sidecar_atomically(path("a.xmp"), "one").ok());
    ASSERT_TRUE(write_sidecar_atomically(path("a.xmp"), "two").ok());
    EXPECT_EQ(read_file(path("a.xmp")), "two");
    // The atomic writer does not create folders; update_xmp_sidecar does that before it writes.
    // Error 2 is ENOENT, no such file or directory.
    const auto missing = write_sidecar_atomically(path("missing/a.xmp"), "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().message(), HasSubstr("os error 2"));
    fs::create_directory(path("dir.xmp"));
    write_file(path("dir.xmp/keep"), "k");
    EXPECT_FALSE(write_sidecar_atomically(path("dir.xmp"), "x").ok());
    EXPECT_EQ(read_file(path("dir.xmp/keep")), "k");
    // The exact listing covers the failed writes as well: the one onto the directory must have
    // removed its temporary file.
    EXPECT_EQ(testing::list_names(m_tmp.path()), (std::vector<std::string>{"a.xmp", "dir.xmp"}));
}

// set_tag_attribute changes a known attribute in place and adds a new one on its own line before
// ">" or "/>". That is why "a" stays in front of "b" although it is set later.
TEST_F(XmpUpdate, TagAttributesAndPresence) {
    std::string open = R"(<rdf:Description a="1">)";
    set_tag_attribute(open, "b", "2");
    set_tag_attribute(open, "a", "3");
    EXPECT_EQ(open, "<rdf:Description a=\"3\"\n   b=\"2\">");
    std::string closed = R"(<rdf:Description/>)";
    set_tag_attribute(closed, "b", "2");
    EXPECT_EQ(closed, "<rdf:Description\n   b=\"2\"/>");
    // Without a closing ">" there is no place to insert the attribute, so the text is returned as
    // it was.
    std::string broken = "<rdf:Description";
    set_tag_attribute(broken, "b", "2");
    EXPECT_EQ(broken, "<rdf:Description");

    const std::string text =
        R"(<rdf:Description crs:Version="1"><crs:Look>x</crs:Look></rdf:Description>)";
    // A property counts as present if it is an attribute or element in the sidecar's text, or if
    // the patch's attributes bring it. With no text at all only the patch can supply it, which is
    // what a missing sidecar looks like.
    EXPECT_TRUE(xmp_property_present("crs:Version", {}, text));
    EXPECT_TRUE(xmp_property_present("crs:Look", {}, text));
    EXPECT_FALSE(xmp_property_present("crs:ProcessVersion", {}, text));
    EXPECT_TRUE(
        xmp_property_present("crs:ProcessVersion", {{"crs:ProcessVersion", "1"}}, std::nullopt));
    EXPECT_FALSE(xmp_property_present("crs:Version", {}, std::nullopt));
}

// The engine writes a sidecar in element form; the desktop's update with the same values
// leaves the file as it is (no rewrite, no backup), and one that changes a value keeps the
// elements. A label in another case than the colour's one name is written by that name.
TEST_F(XmpUpdate, TheEnginesSidecarKeepsItsFormAndIsNotRewrittenForTheSameValues) {
    const std::string engine_form = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Exempi + XMP Core 6.0.0\">\n"
        "\t<rdf:RDF xmlns:rdf=\"{}\">\n"
        "\t\t<rdf:Description rdf:about=\"\"\n"
        "\t\t\t\txmlns:xmp=\"{}\">\n"
        "\t\t\t<xmp:Rating>5</xmp:Rating>\n"
        "\t\t\t<xmp:Label>Red</xmp:Label>\n"
        "\t\t</rdf:Description>\n"
        "\t</rdf:RDF>\n"
        "</x:xmpmeta>\n",
        kRdf, kXmpNs);
    const fs::path sidecar = path("DSC_0001.xmp");
    write_file(sidecar, engine_form);
    // The time is set far in the past because st_mtime counts whole seconds. With the current
    // time, a rewrite within the same second would go unnoticed.
    testing::set_mtime(sidecar, 1'700'000'000);
    struct stat before{};
    ASSERT_EQ(::stat(sidecar.c_str(), &before), 0);

    ASSERT_TRUE(update_xmp_sidecar(sidecar, update_rating("5", "Red")).ok());
    struct stat after{};
    ASSERT_EQ(::stat(sidecar.c_str(), &after), 0);
    // Writing through a temporary file and a rename gives the path a new inode. The same inode
    // together with the same time shows that the file was not replaced by identical text.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(read_file(sidecar), engine_form);
    EXPECT_FALSE(fs::exists(path("DSC_0001.xmp.bak")));

    ASSERT_TRUE(update_xmp_sidecar(sidecar, update_rating("3", "Red")).ok());
    const std::string changed = read_file(sidecar);
    EXPECT_THAT(changed,
                HasSubstr("\t\t\t<xmp:Rating>3</xmp:Rating>\n\t\t\t<xmp:Label>Red</xmp:Label>\n"));
    // The new rating must stay in its element. An attribute added next to it would hold the
    // property twice, and readers could differ on which one counts.
    EXPECT_THAT(changed, Not(HasSubstr("xmp:Rating=")));
    EXPECT_THAT(changed, Not(HasSubstr("xmp:Label=")));
    // The engine's own sidecar holds nothing another program would miss: no backup of it.
    EXPECT_FALSE(fs::exists(path("DSC_0001.xmp.bak")));
    expect_xmp(sidecar);
}

// Whose sidecar it is follows from the toolkit name, the tavo_core namespace and the properties
// inside. A toolkit name that is not one of ours leads to a backup even with our namespace
// present. Under the engine's name, crs settings or an xmpMM declaration do so too, unless our
// namespace is there.
TEST_F(XmpUpdate, OnlyASidecarAnotherProgramWroteIsBackedUpBeforeItsFirstRewrite) {
    // meta_attributes go into the x:xmpmeta tag and declarations into the Description, so each
    // case varies only the marks of origin while the rating stays at 1.
    const auto packet = [](std::string_view meta_attributes, std::string_view declarations) {
        return fmt::format(
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"{}>\n"
            " <rdf:RDF xmlns:rdf=\"{}\">\n"
            "  <rdf:Description rdf:about=\"\"\n"
            "    xmlns:xmp=\"{}\"{}\n"
            "   xmp:Rating=\"1\"/>\n"
            " </rdf:RDF>\n"
            "</x:xmpmeta>\n",
            meta_attributes, kRdf, kXmpNs, declarations);
    };
    constexpr std::string_view kOwn =
        "\n    xmlns:tavo_core=\"http://ns.tavoraw.com/tavo_core/1.0/\"";
    // The toolkit name has to match as a whole. "Adobe XMP Core 7.0-c000" is the desktop's own,
    // while the same text followed by a build number belongs to an editor; comparing only the
    // beginning would skip that editor's backup.
    const struct {
        const char* name;
        std::string text;
        bool backed_up;
    } cases[] = {
        {"engine", packet(" x:xmptk=\"Exempi + XMP Core 6.0.0\"", ""), false},
        {"desktop", packet(" x:xmptk=\"Adobe XMP Core 7.0-c000\"", ""), false},
        {"desktop-single-quotes", packet(" x:xmptk='Adobe XMP Core 7.0-c000'", ""), false},
        {"own-namespace", packet("", kOwn), false},
        {"editor", packet(" x:xmptk=\"Adobe XMP Core 7.0-c000 1.000000, 0000/00/00\"", ""), true},
        {"editor-over-ours", packet(" x:xmptk=\"Adobe XMP Core 9.1-c001 79.675d0f7\"", kOwn), true},
        {"other-library", packet(" x:xmptk=\"XMP Core 4.4.0-Exiv2\"", ""), true},
        // The engine rewrote an editor's sidecar: its settings or namespaces still show it.
        {"engine-over-editor-settings",
         packet(" x:xmptk=\"Exempi + XMP Core 6.0.0\"",
                "\n    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
                "   crs:Temperature=\"5200\""),
         true},
        {"engine-over-editor-history",
         packet(" x:xmptk=\"Exempi + XMP Core 6.0.0\"",
                "\n    xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\""),
         true},
        {"engine-edit",
         packet(" x:xmptk=\"Exempi + XMP Core 6.0.0\"",
                std::string(kOwn) +
                    "\n    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
                    "   crs:Temperature=\"5200\""),
         false},
        {"no-toolkit", packet("", ""), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sidecar = path(std::string(c.name) + ".xmp");
        write_file(sidecar, c.text);
        // The rating changes from 1 to 4 in every case, so a rewrite really takes place. With
        // equal values the sidecar is left alone and no backup would be made whoever wrote it.
        ASSERT_TRUE(update_xmp_sidecar(sidecar, update_rating("4", "Red")).ok());
        EXPECT_EQ(read_xmp_text(read_file(sidecar), "xmp:Rating"), "4");
        const fs::path backup = path(std::string(c.name) + ".xmp.bak");
        EXPECT_EQ(fs::exists(backup), c.backed_up);
        if (c.backed_up) EXPECT_EQ(read_file(backup), c.text);
    }

    // A sidecar the desktop made itself is rewritten without a backup too.
    const fs::path fresh = path("fresh.xmp");
    // The fresh packet declares the crs namespace without holding a crs setting. That declaration
    // alone must not make it look like an editor's file at the second update.
    ASSERT_TRUE(update_xmp_sidecar(fresh, update_rating("2", "")).ok());
    ASSERT_TRUE(update_xmp_sidecar(fresh, update_rating("5", "Blue")).ok());
    EXPECT_EQ(read_xmp_text(read_file(fresh), "xmp:Rating"), "5");
    EXPECT_FALSE(fs::exists(path("fresh.xmp.bak")));
}

// Another editor reads an empty label as a colour of its own: a photo without a label
// leaves no xmp:Label in its sidecar, as an attribute or an element, and a colour is written
// by its one name whatever case the sidecar held it in.
TEST_F(XmpUpdate, TheRatingSyncRemovesNoLabelAndWritesColoursInOneCase) {
    // The two helpers give the same rating and label in attribute form and in element form, since
    // removing or recasing a label has to work for both.
    const auto attributes = [](std::string_view label) {
        return fmt::format(
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"{}\"><rdf:Description "
            "rdf:about=\"\" xmlns:xmp=\"{}\" xmp:Rating=\"2\" xmp:Label=\"{}\"/></rdf:RDF>"
            "</x:xmpmeta>",
            kRdf, kXmpNs, label);
    };
    const auto elements = [](std::string_view label) {
        return fmt::format(
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"{}\"><rdf:Description "
            "rdf:about=\"\" xmlns:xmp=\"{}\"><xmp:Rating>2</xmp:Rating><xmp:Label>{}"
            "</xmp:Label></rdf:Description></rdf:RDF></x:xmpmeta>",
            kRdf, kXmpNs, label);
    };
    struct Case {
        std::string held;  // the sidecar before; empty for none
        std::string label;
        std::optional<std::string> written;  // none: no xmp:Label at all
    };
    // "None" and an empty string both mean no label. The rows cover a missing sidecar, a label to
    // be removed, an empty one left by an earlier write, and names in the wrong case on either
    // side: a held "red" becomes "Red" and a wanted "PURPLE" becomes "Purple".
    const Case cases[] = {
        {"", "None", std::nullopt},
        {"", "", std::nullopt},
        {"", "green", "Green"},
        {attributes("Red"), "None", std::nullopt},
        {attributes(""), "None", std::nullopt},
        {attributes("red"), "Red", "Red"},
        {attributes("Blue"), "PURPLE", "Purple"},
        {elements("Red"), "None", std::nullopt},
        {elements("blue"), "blue", "Blue"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string stem = fmt::format("IMG_{}", ++n);
        SCOPED_TRACE(stem + " " + c.label);
        if (!c.held.empty()) write_file(path(stem + ".xmp"), c.held);
        PhotoItemMetadata photo;
        photo.file_path = path(stem + ".NEF").string();
        photo.file_name = stem + ".NEF";
        photo.stem = stem;
        photo.ext = "NEF";
        photo.stars = 3;
        photo.color_label = c.label;
        ASSERT_TRUE(update_rating_sidecar(photo).ok());
        const std::string text = read_file(path(stem + ".xmp"));
        EXPECT_EQ(read_xmp_text(text, "xmp:Rating"), "3") << text;
        // Optionals are compared, so a property that is present but empty does not pass for a
        // missing one. That is the difference this test is about.
        EXPECT_EQ(read_xmp_text(text, "xmp:Label"), c.written) << text;
        if (!c.written) EXPECT_THAT(text, Not(HasSubstr("Label"))) << text;
        expect_xmp(path(stem + ".xmp"));
        // The culling screen reads the colour back; no label leaves the photo's own.
        EXPECT_EQ(read_xmp_sidecar(photo, stem).color_label, c.written) << text;
    }
}

TEST_F(XmpUpdate, RatingSyncWritesTheOwnersSidecarWithThePhotosValues) {
    write_file(path("IMG_1.CR3"), "....ftypcrx ");
    PhotoItemMetadata jpeg;
    jpeg.file_path = path("IMG_1.JPG").string();
    jpeg.file_name = "IMG_1.JPG";
    jpeg.stem = "IMG_1";
    jpeg.ext = "JPG";
    jpeg.stars = 7;
    jpeg.color_label = "yellow";
    jpeg.pick_flag = -1;
    write_file(jpeg.file_path, "\xFF\xD8\xFF\xD9");

    // Without a stored rating, or with a switch off, the workflow writes nothing.
    EXPECT_EQ(write_rating_sidecar(jpeg, true, true).value_or(true), false);
    jpeg.rating_source = "manual";
    // A failed call would turn into true through value_or(true), so these lines accept only a call
    // that succeeded and reported that nothing was written. The call further down that must write
    // uses value_or(false) for the same reason.
    EXPECT_EQ(write_rating_sidecar(jpeg, true, false).value_or(true), false);
    EXPECT_EQ(write_rating_sidecar(jpeg, false, true).value_or(true), false);
    EXPECT_FALSE(fs::exists(path("IMG_1.xmp")));

    EXPECT_EQ(write_rating_sidecar(jpeg, true, true).value_or(false), true);
    const std::string text = read_file(path("IMG_1.xmp"));
    EXPECT_EQ(read_xmp_text(text, "xmp:Rating"), "5");
    EXPECT_EQ(read_xmp_text(text, "xmp:Label"), "Yellow");
    // There must be one sidecar per stem. A second one under the full file name could later
    // disagree with the first.
    EXPECT_FALSE(fs::exists(path("IMG_1.JPG.xmp")));

    // The read-back the culling screen does sees the same values.
    const auto back = read_xmp_sidecar(jpeg, "IMG_1.JPG");
    EXPECT_EQ(back.stars, 5);
    EXPECT_EQ(back.color_label, "Yellow");

    write_file(path("blocker"), "");
    // The copy keeps the rating and its source, so the write is really attempted. With a file in
    // the place of the folder it must end in an error, not in the quiet false of a skipped write.
    PhotoItemMetadata raw = jpeg;
    raw.file_path = path("blocker/IMG_1.CR3").string();
    raw.file_name = "IMG_1.CR3";
    raw.ext = "CR3";
    raw.is_raw = true;
    const auto failed = write_rating_sidecar(raw, true, true);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(), StartsWith("Không tạo được thư mục sidecar XMP: "));
}

// A JPEG with no RAW beside it keeps its star and label in its own packet, and no sidecar
// is made: exiftool and darktable (where installed) then read the rating the window gave,
// 1 star included, which darktable reads as unrated when a sidecar repeats it. A file that
// is not a JPEG fails the write and keeps its bytes.
// A lone JPEG marked read-only (a camera's protect flag) keeps every byte: its rating goes
// to "<stem>.xmp", where the window reads it back. Where that sidecar cannot be written
// either, the window says in its language that the photo's file does not hold the rating.
TEST_F(XmpUpdate, AReadOnlyLoneJpegsRatingGoesToItsSidecarOrIsSaidToBeNowhere) {
    const testing::Bytes tiny = testing::quadrant_jpeg(32, 24);
    PhotoItemMetadata p;
    p.stem = "IMG_PROTECTED";
    p.file_name = p.stem + ".JPG";
    p.file_path = path(p.file_name).string();
    p.ext = "JPG";
    p.rating_source = "manual";
    p.stars = 5;
    p.color_label = "Red";
    write_file(p.file_path, std::string(tiny.begin(), tiny.end()));
    ASSERT_EQ(::chmod(p.file_path.c_str(), 0444), 0);
    ASSERT_TRUE(update_rating_sidecar(p).ok());
    // The bytes are compared, not just the result, because replacing a file by a rename depends on
    // the folder's permissions and could succeed on a read-only file.
    EXPECT_EQ(read_file(p.file_path), std::string(tiny.begin(), tiny.end()));
    EXPECT_EQ(read_xmp_text(read_file(path(p.stem + ".xmp")), "xmp:Rating"), "5");
    // The reading side has to look in the sidecar for a lone JPEG as well, or the rating would
    // seem lost after a successful update.
    const auto read = read_xmp_sidecar(p, "photo-1");
    EXPECT_TRUE(read.found);
    EXPECT_EQ(read.stars, std::optional<std::uint8_t>(5));

    // A new stem keeps this photo apart from the sidecar just written. Both places are closed to
    // it: the file by its mode, the sidecar by a directory at its name.
    PhotoItemMetadata nowhere = p;
    nowhere.stem = "IMG_NOWHERE";
    nowhere.file_name = nowhere.stem + ".JPG";
    nowhere.file_path = path(nowhere.file_name).string();
    write_file(nowhere.file_path, std::string(tiny.begin(), tiny.end()));
    ASSERT_EQ(::chmod(nowhere.file_path.c_str(), 0444), 0);
    // Nothing can be written where its sidecar would go.
    fs::create_directory(path(nowhere.stem + ".xmp"));
    for (const auto language : {UiLanguage::English, UiLanguage::Vietnamese}) {
        // The language is held for one turn of the loop, so both the failing call and the reading
        // of its message happen under it, and the next turn starts from the previous setting.
        const ScopedUiLanguage held(language);
        const auto failed = update_rating_sidecar(nowhere);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message(),
                  language == UiLanguage::English
                      ? "IMG_NOWHERE.JPG: the photo's file does not hold its rating (the file is "
                        "read-only), and its folder takes no XMP sidecar; the rating is kept in "
                        "Tavo Raw only"
                      : "IMG_NOWHERE.JPG: tệp ảnh không giữ được đánh giá (tệp chỉ đọc), và thư "
                        "mục không nhận sidecar XMP; đánh giá chỉ được lưu trong Tavo Raw");
    }
    EXPECT_EQ(read_file(nowhere.file_path), std::string(tiny.begin(), tiny.end()));
}

// With no RAW beside it and a writable file, a JPEG carries the rating itself. The first part
// writes and reads back with exiftool, the middle covers an existing sidecar and a file that is
// not a JPEG, and the last part needs darktable.
TEST_F(XmpUpdate, ALoneJpegKeepsItsRatingInItsOwnPacket) {
    struct Case {
        unsigned stars;
        std::string label;  // "None": no label
    };
    // Zero stars appear with and without a label, because an unrated photo must get a written 0
    // and not keep the 3 stars it is given first. {0, "None"} also has to lose the earlier
    // "Green".
    const std::vector<Case> cases = {{1, "None"}, {2, "Red"},    {3, "Yellow"}, {4, "Green"},
                                     {5, "Blue"}, {1, "Purple"}, {0, "Red"},    {0, "None"}};
    const testing::Bytes tiny = testing::quadrant_jpeg(32, 24);
    std::vector<PhotoItemMetadata> photos;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        PhotoItemMetadata p;
        p.stem = fmt::format("IMG_{}", i);
        p.file_name = p.stem + ".JPG";
        p.file_path = path(p.file_name).string();
        p.ext = "JPG";
        p.rating_source = "manual";
        write_file(p.file_path, std::string(tiny.begin(), tiny.end()));
        // First another rating, then the one the window ends with: the packet is updated,
        // not added to.
        p.stars = 3;
        p.color_label = "Green";
        ASSERT_TRUE(update_rating_sidecar(p).ok());
        p.stars = cases[i].stars;
        p.color_label = cases[i].label;
        const auto written = update_rating_sidecar(p);
        ASSERT_TRUE(written.ok()) << written.error().message();
        // The returned path says where the rating went: for these photos the JPEG itself, where
        // other updates return the sidecar.
        EXPECT_EQ(*written, p.file_path);
        // The export's rating sync counts no sidecar for it: it wrote none.
        EXPECT_EQ(write_rating_sidecar(p, true, true).value_or(true), false) << p.stem;
        EXPECT_FALSE(fs::exists(path(p.stem + ".xmp"))) << p.stem;
        EXPECT_FALSE(fs::exists(path(p.file_name + ".xmp"))) << p.stem;
        photos.push_back(p);
    }
    EXPECT_THAT(temporaries(m_tmp.path()), IsEmpty());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto read = testing::exiftool_read(photos[i].file_path);
        // The default of -1 keeps a missing rating apart from a written 0, which is what the two
        // cases with zero stars expect.
        EXPECT_EQ(read.value("XMP-xmp:Rating", -1), static_cast<int>(cases[i].stars)) << read;
        // No label has to mean no tag at all. An empty tag would pass a comparison of text but is
        // not what the photo says.
        if (cases[i].label == "None")
            EXPECT_FALSE(read.contains("XMP-xmp:Label")) << read;
        else
            EXPECT_EQ(read.value("XMP-xmp:Label", std::string()), cases[i].label) << read;
        // The picture itself is untouched.
        EXPECT_EQ(read.value("File:ImageWidth", 0), 32) << read;
    }

    // A sidecar another editor left beside a lone JPEG is kept saying the same.
    write_file(path("IMG_0.xmp"), kForeignSidecar);
    // With a sidecar present both places are written: the checks that follow find 4 stars in
    // IMG_0.xmp and in the JPEG. Leaving one behind would give a reader two answers for one photo.
    photos[0].stars = 4;
    ASSERT_TRUE(update_rating_sidecar(photos[0]).ok());
    EXPECT_EQ(read_xmp_text(read_file(path("IMG_0.xmp")), "xmp:Rating"), "4");
    // That one is a sidecar the sync wrote, and is counted.
    EXPECT_EQ(write_rating_sidecar(photos[0], true, true).value_or(false), true);
    EXPECT_EQ(testing::exiftool_read(photos[0].file_path).value("XMP-xmp:Rating", -1), 4);
    // Puts the first photo back to its case, 1 star and no sidecar, since the darktable part
    // compares it with cases[0] and a sidecar beside it would influence what darktable reads.
    fs::remove(path("IMG_0.xmp"));
    photos[0].stars = cases[0].stars;
    ASSERT_TRUE(update_rating_sidecar(photos[0]).ok());

    // The name ends in .JPG but the content is plain text. The update must fail outright and not
    // fall back to a sidecar, as it does for a read-only JPEG.
    PhotoItemMetadata broken = photos[1];
    broken.stem = "NOT_A_JPEG";
    broken.file_name = "NOT_A_JPEG.JPG";
    broken.file_path = path(broken.file_name).string();
    write_file(broken.file_path, "text, not a picture");
    EXPECT_FALSE(update_rating_sidecar(broken).ok());
    EXPECT_EQ(read_file(broken.file_path), "text, not a picture");
    EXPECT_FALSE(fs::exists(path("NOT_A_JPEG.xmp")));
    // Removed so that the folder given to darktable holds no file without an entry in the expected
    // map.
    fs::remove(broken.file_path);

    // Everything above has already been checked by this point. The skip leaves the test here and
    // affects only the comparison with darktable.
    if (std::system("command -v darktable-cli >/dev/null 2>&1") != 0 ||
        std::system("command -v sqlite3 >/dev/null 2>&1") != 0) {
        GTEST_SKIP()
            << "darktable-cli or sqlite3 is not installed: darktable's reading is not checked";
    }
    // darktable imports the folder into a library of its own; its flags hold the stars
    // (the low three bits) and its colour labels table the labels (0 Red ... 4 Purple).
    const TempDir library;
    const fs::path dt = library.path();
    fs::create_directories(dt / "out");
    const auto quote = [](const fs::path& p) { return "'" + p.string() + "'"; };
    // The tiny export is a means to make darktable import the folder. Its own sidecars are
    // switched off so that the ratings can only come from the JPEG files, and its output goes to a
    // log that is shown if the run fails.
    const std::string run = fmt::format(
        "darktable-cli {} {}/ --width 16 --height 16 --core --library {} --configdir {} "
        "--conf write_sidecar_files=never >{} 2>&1",
        quote(m_tmp.path()), (dt / "out").string(), quote(dt / "library.db"), quote(dt / "config"),
        quote(dt / "log"));
    ASSERT_EQ(std::system(run.c_str()), 0) << read_file(dt / "log");
    // The LEFT JOIN keeps images that have no row in color_labels, and IFNULL gives those an empty
    // third column. An inner join would drop the unlabelled photos from the result.
    const std::string query = fmt::format(
        "sqlite3 {} \"SELECT i.filename, i.flags & 7, IFNULL(group_concat(c.color), '') FROM "
        "images i LEFT JOIN color_labels c ON c.imgid = i.id GROUP BY i.id\" > {}",
        quote(dt / "library.db"), quote(dt / "rows"));
    ASSERT_EQ(std::system(query.c_str()), 0);
    static const char* const kColours[] = {"Red", "Yellow", "Green", "Blue", "Purple"};
    std::map<std::string, std::string> seen, expected;
    std::istringstream lines(read_file(dt / "rows"));
    for (std::string line; std::getline(lines, line);) {
        // A row reads like "IMG_1.JPG|2|0". The part before the first bar is the key, the middle
        // the stars and the end the colour number, which gives "2 Red" for IMG_1.JPG.
        const auto a = line.find('|');
        const auto b = line.find('|', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string colour = line.substr(b + 1);
        const int n = colour.empty() ? -1 : std::atoi(colour.c_str());
        // No colour becomes "None", the word the cases use. A number outside the table is kept as
        // text, so an unexpected label shows up in the failure message.
        seen[line.substr(0, a)] = line.substr(a + 1, b - a - 1) + " " +
                                  (n >= 0 && n < 5  ? kColours[n]
                                   : colour.empty() ? "None"
                                                    : colour);
    }
    // Comparing two maps finds missing and surplus photos as well as wrong values, and the order
    // in which darktable imported the files plays no part.
    for (std::size_t i = 0; i < cases.size(); ++i)
        expected[photos[i].file_name] = fmt::format("{} {}", cases[i].stars, cases[i].label);
    EXPECT_EQ(seen, expected) << read_file(dt / "rows");
}

}  // namespace
}  // namespace tavo::desktop
