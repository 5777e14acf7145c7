// Reading named develop snapshots back from sidecars as the typed settings the plug-in
// applies: the value rule, the snapshot lookup with and without the system's suffix, array
// fields, the tone-curve name, and every way a name gives an error instead.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/operators/edit/reship_settings.hpp"

namespace tavo::engine::operators {
namespace reship_settings_test {

using nlohmann::json;
namespace fs = std::filesystem;

// Pastes `parameters` in as raw XML, so a caller has to pass well-formed elements with the crs
// prefix. An empty string is allowed and gives an empty crss:Parameters element, which the last
// test relies on.
std::string snapshot(const std::string& name, const std::string& parameters) {
    return "<rdf:li rdf:parseType=\"Resource\"><crss:Name>" + name +
           "</crss:Name><crss:Type>Snapshot</crss:Type><crss:Parameters "
           "rdf:parseType=\"Resource\">" +
           parameters + "</crss:Parameters></rdf:li>";
}

// Declares the rdf, crs and crss prefixes that the fragments from snapshot() use, so those
// fragments parse only inside this wrapper. The photo's own exposure of -1.00 stands outside the
// saved settings. It appears in no expected text, so reading the current settings in place of a
// snapshot's would show at once.
std::string sidecar(const std::string& snapshots) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "xmlns:crss=\"http://ns.adobe.com/camera-raw-saved-settings/1.0/\" "
           "crs:Exposure2012=\"-1.00\"><crss:SavedSettings><rdf:Seq>" +
           snapshots + "</rdf:Seq></crss:SavedSettings></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// Three snapshots: "Wedding" (with every kind of field), the suffixed "Standard", and a
// second "Wedding" that must never be the one read.
std::string three_snapshots() {
    // Version and ProcessVersion look like numbers but are expected back as the text "15.4", which
    // sets them apart from Temperature. PointColors mixes an integer, a fraction and a word to
    // show that each list entry is typed by itself. Look is a nested structure and has no place in
    // the expected result.
    const std::string wedding =
        "<crs:Exposure2012>+0.35</crs:Exposure2012><crs:Temperature>5500</crs:Temperature>"
        "<crs:AutoLateralCA>True</crs:AutoLateralCA><crs:Version>15.4</crs:Version>"
        "<crs:ProcessVersion>15.4</crs:ProcessVersion><crs:Blank></crs:Blank>"
        "<crs:Spaced> 5</crs:Spaced>"
        "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li>"
        "</rdf:Seq></crs:ToneCurvePV2012>"
        "<crs:PointColors><rdf:Seq><rdf:li>1</rdf:li><rdf:li>2.5</rdf:li><rdf:li>x</rdf:li>"
        "</rdf:Seq></crs:PointColors>"
        "<crs:Look rdf:parseType=\"Resource\"><crs:Name>Adobe Color</crs:Name></crs:Look>";
    // Gives its curve a name of its own, where "Wedding" has a curve but no name and is expected
    // to get "Custom". The 128.5 checks that a fraction survives in a flattened point list beside
    // whole numbers.
    const std::string standard =
        "<crs:ToneCurveName2012>Linear</crs:ToneCurveName2012>"
        "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 10</rdf:li><rdf:li>128.5, 130</rdf:li>"
        "</rdf:Seq></crs:ToneCurvePV2012>";
    // One name is stored bare and the other with the suffix, so the lookup has to match both
    // forms. If the last duplicate won, "Wedding" would come back with exposure 9 and no other
    // field.
    return snapshot("Wedding", wedding) + snapshot("Standard (via TavoCore )", standard) +
           snapshot("Wedding", "<crs:Exposure2012>9</crs:Exposure2012>");
}

// A text becomes a number only when all of it is one finite decimal, with a single leading sign
// allowed. True and false are taken in either case shown, and the remaining rows come back as the
// same text, spaces included.
TEST(ReshipSettings, XmpTextsBecomeTypedJsonValues) {
    // Two rows mark the limits of range. 99999999999999999999 is above the largest 64-bit integer,
    // about 1.8e19, so it becomes the double 1e20. 1e999 is above the largest double and therefore
    // stays text instead of turning into infinity.
    const std::vector<std::pair<std::string, json>> cases = {
        {"+0.35", 0.35},
        {"5500", 5500},
        {"-7", -7},
        {"True", true},
        {"FALSE", false},
        {" 5", " 5"},
        {"5 ", "5 "},
        {"", ""},
        {"-", "-"},
        {"+", "+"},
        {"+-1", "+-1"},
        {"1e3", 1000.0},
        {".5", 0.5},
        {"inf", "inf"},
        {"NaN", "NaN"},
        {"1e999", "1e999"},
        {"0x10", "0x10"},
        {"99999999999999999999", 1e20},
        {"Adobe Standard", "Adobe Standard"},
    };
    for (const auto& [text, expected] : cases) {
        const auto got = edit::xmp_text_to_json_value(text);
        EXPECT_EQ(got, expected) << "'" << text << "' gave " << got.dump();
        // The JSON library's == compares numbers by value across types, so an integer 1000 would
        // equal the expected 1000.0 above. Comparing the types as well pins "1e3" to a float and
        // "5500" to a signed integer.
        EXPECT_EQ(got.type(), expected.type()) << "'" << text << "'";
    }
}

class ReshipSidecars : public ::testing::Test {
  protected:
    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // file is complete before the path is returned. The text goes out byte for byte, which the
    // case with invalid UTF-8 needs.
    fs::path write(const std::string& name, const std::string& text) {
        const auto path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    base::log::ScopedCapture capture_;
    base::testing::TempDir dir_{"reship-settings"};
};

TEST_F(ReshipSidecars, NamedSnapshotsAreReadWithTheSuffixEnsured) {
    write("IMG_1.xmp", sidecar(three_snapshots()));
    // The photo itself is not created. The sidecar is found from the path alone, with .xmp in
    // place of the photo's extension.
    const auto photo = dir_.path() / "IMG_1.CR3";
    const auto read = edit::read_reship_item_settings(
        photo, {"Wedding", "Standard", "Missing", "Standard (via TavoCore )"});

    // Four names give three items: "Missing" goes to the errors, and the others keep the order in
    // which they were asked for. The two spellings of "Standard" are not merged, so that snapshot
    // is returned twice.
    ASSERT_EQ(read.items.size(), 3u);
    for (const auto& item : read.items) EXPECT_EQ(item.file_path, photo.string());
    // The reported name carries the suffix even where the sidecar stores the bare "Wedding". A
    // name that already has the suffix, as in the third item, does not get it twice.
    EXPECT_EQ(read.items[0].snapshot_name, "Wedding (via TavoCore )");
    EXPECT_EQ(read.items[1].snapshot_name, "Standard (via TavoCore )");
    EXPECT_EQ(read.items[2].snapshot_name, "Standard (via TavoCore )");
    // Typed values, text-kept keys, arrays (a point list flattened), nested fields left
    // out, the curve's name added, keys in byte order; the first of two "Wedding"s.
    EXPECT_EQ(read.items[0].settings.text,
              R"({"AutoLateralCA":true,"Blank":"","Exposure2012":0.35,"PointColors":[1,2.5,"x"],)"
              R"("ProcessVersion":"15.4","Spaced":" 5","Temperature":5500,)"
              R"("ToneCurveName2012":"Custom","ToneCurvePV2012":[0,0,255,255],"Version":"15.4"})");
    // A curve with its own name keeps it.
    EXPECT_EQ(read.items[1].settings.text,
              R"({"ToneCurveName2012":"Linear","ToneCurvePV2012":[0,10,128.5,130]})");
    EXPECT_EQ(read.items[2].settings, read.items[1].settings);
    // The key is the photo's path, a colon and the name as it was asked for, with no suffix added,
    // so a caller can match an error to its request.
    EXPECT_EQ(read.errors,
              (std::map<std::string, std::string>{
                  {photo.string() + ":Missing", "Snapshot 'Missing' not found in XMP"}}));
    EXPECT_TRUE(capture_->contains(base::log::Level::Warn, "Snapshot 'Missing' not found in"));
}

TEST_F(ReshipSidecars, EveryNameOfAnUnreadableSidecarIsAnErrorOfItsOwn) {
    struct Case {
        std::string photo;
        std::optional<std::string> sidecar_name;  // none: no sidecar at all
        std::string sidecar_text;
        std::string error_start;
    };
    // A sidecar that is not there has a message of its own, while one that exists but can't be
    // used is reported with the prefix "Failed to read XMP: ". The bytes ff and fe never occur in
    // valid UTF-8.
    const std::vector<Case> cases = {
        {"gone.ARW", std::nullopt, "", "XMP sidecar not found"},
        {"junk.ARW", "junk.xmp", "<not xmp", "Failed to read XMP: Failed to parse XMP content"},
        {"latin.ARW", "latin.xmp", std::string("\xff\xfe<x/>"), "Failed to read XMP: "},
    };
    for (const auto& c : cases) {
        if (c.sidecar_name) write(*c.sidecar_name, c.sidecar_text);
        const auto photo = dir_.path() / c.photo;
        const auto read = edit::read_reship_item_settings(photo, {"A", "B"});
        EXPECT_TRUE(read.items.empty()) << c.photo;
        ASSERT_EQ(read.errors.size(), 2u) << c.photo;
        for (const auto* name : {":A", ":B"}) {
            const auto it = read.errors.find(photo.string() + name);
            ASSERT_NE(it, read.errors.end()) << c.photo << name;
            // rfind with position 0 can match only at the start of the text, so a result of 0
            // means "starts with".
            EXPECT_EQ(it->second.rfind(c.error_start, 0), 0u) << c.photo << ": " << it->second;
        }
    }
    // A FIFO where the sidecar would be and a sidecar linked to /dev/zero: refused at once,
    // never waited on or read without end.
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo.xmp").c_str(), 0644), 0);
    // A plain open of a FIFO for reading blocks until a writer comes, and /dev/zero has no end.
    // The kind of file must therefore be checked before its content is read, or this test would
    // hang instead of failing.
    fs::create_symlink("/dev/zero", dir_.path() / "zero.xmp");
    for (const auto& [photo_name, cause] :
         {std::pair{"fifo.ARW", "is not a regular file"}, {"zero.ARW", "is a symbolic link"}}) {
        const auto photo = dir_.path() / photo_name;
        const auto read = edit::read_reship_item_settings(photo, {"A"});
        EXPECT_TRUE(read.items.empty()) << photo_name;
        const auto it = read.errors.find(photo.string() + ":A");
        ASSERT_NE(it, read.errors.end()) << photo_name;
        EXPECT_EQ(it->second.rfind("Failed to read XMP: ", 0), 0u) << it->second;
        // The link is named as a link, although its target isn't a regular file either. So the
        // path itself is examined before the link is followed.
        EXPECT_NE(it->second.find(cause), std::string::npos) << it->second;
    }
    // No names: nothing to send and nothing wrong, though a missing sidecar is still logged.
    const auto none = edit::read_reship_item_settings(dir_.path() / "absent.NEF", {});
    EXPECT_TRUE(none.items.empty());
    // Errors are keyed by snapshot name, so an empty list leaves no key to file one under, and the
    // log line is the trace that remains.
    EXPECT_TRUE(none.errors.empty());
    EXPECT_TRUE(capture_->contains(base::log::Level::Warn, "XMP sidecar not found for"));
}

// With no extension to replace, .xmp is added to the name. A snapshot with empty parameters counts
// as found and gives "{}", not an error, and without a curve no "Custom" curve name is added
// either.
TEST_F(ReshipSidecars, APhotoWithoutExtensionAndASnapshotWithoutParameters) {
    write("scan.xmp", sidecar(snapshot("Empty", "")));
    const auto read = edit::read_reship_item_settings(dir_.path() / "scan", {"Empty"});
    ASSERT_EQ(read.items.size(), 1u);
    EXPECT_EQ(read.items[0].settings.text, "{}");
    EXPECT_TRUE(read.errors.empty());
}

}  // namespace reship_settings_test
}  // namespace tavo::engine::operators
