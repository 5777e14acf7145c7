/*
 * Drives photo metadata edits through their whole round: JSON text is read into a record, the
 * record is written back as JSON, and the record is turned into an XMP patch. The table tests stay
 * in memory and compare exact output. The capture-time tests work in a temporary folder, because
 * an offset has to be resolved against the EXIF time of a real file. The last test joins the
 * steps: patch, sidecar update, rating sync and read-back run in that order on one sidecar, which
 * two independent XMP readers then check before a second patch clears it.
 */
#include "desktop/xmp/metadata_edits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/xmp_oracle.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"
#include "desktop/xmp/xmp_update.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// A refused text is recorded as a non-fatal failure and the empty record stands in, so the calling
// test goes on. The streamed message is evaluated only when the expectation fails, so `error()` is
// not called on a good result.
PhotoMetadataEdits edits_of(std::string_view text) {
    auto read = parse_photo_metadata_edits(text);
    EXPECT_TRUE(read.ok()) << text << ": " << read.error().message();
    return read.ok() ? *read : PhotoMetadataEdits{};
}

// The mirror of `edits_of`. A text that is wrongly accepted gives an empty message, so a caller
// looking for a field name in it fails as well.
std::string reader_error(std::string_view text) {
    auto read = parse_photo_metadata_edits(text);
    EXPECT_FALSE(read.ok()) << text;
    return read.ok() ? std::string() : read.error().message();
}

// A photo whose file is not needed (no date offset in its edits).
PhotoItemMetadata photo_named(std::string_view name) {
    PhotoItemMetadata p;
    p.file_name = std::string(name);
    // The path leads nowhere on purpose: a test that passes with this photo shows that its edits
    // were applied without the file.
    p.file_path = fmt::format("/nonexistent/{}", name);
    return p;
}

// Takes JSON all the way to a patch. Only offsets that need no EXIF time can go through here: a
// blank one, which clears the time, or an all-zero one, which is read as absent.
XmpPatch patch_of(std::string_view json_text) {
    auto patch = apply_metadata_edits_to_xmp(photo_named("IMG_1.JPG"), edits_of(json_text));
    EXPECT_TRUE(patch.ok()) << json_text;
    return patch.ok() ? *patch : XmpPatch{};
}

TEST(MetadataEditsJson, ReaderAcceptsEveryFormAndItsClearMarkers) {
    // Mixes the accepted spellings in one record: numbers as numbers and as texts, an ISO with a
    // plus sign and outer spaces, a null member and an unknown key holding nested values.
    const auto e = edits_of(R"({
        "date_time_original": "2024-05-01T10:00:00", "gps_lat": "48.8566", "gps_lon": -2.29,
        "make": "Canon", "iso": " +400 ", "aperture": "2.8", "focal_mm": 50,
        "keywords": "a, b,,c", "creator": null, "unknown": {"anything": [1, 2]},
        "date_offset": {"hours": 1}, "title": "  spaced  "})");
    EXPECT_EQ(e.date_time_original, "2024-05-01T10:00:00");
    EXPECT_EQ(e.gps_lat, 48.8566);
    EXPECT_EQ(e.gps_lon, -2.29);
    EXPECT_EQ(e.iso, 400u);
    EXPECT_EQ(e.aperture, 2.8);
    EXPECT_EQ(e.focal_mm, 50.0);
    // The text is split at commas, each piece is trimmed and empty pieces are dropped, so "a,
    // b,,c" gives three keywords and not four.
    EXPECT_EQ(e.keywords, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(e.creator.has_value());
    EXPECT_EQ(e.title, "  spaced  ");  // stored as sent; trimmed when applied
    // Only the hours were sent; the members left out of the object stay 0.
    EXPECT_EQ(e.date_offset, (DateOffset{0, 0, 0, 1, 0, 0}));

    // Blank means empty or white space alone, so " " and a tab give the same markers as "".
    const auto cleared = edits_of(R"({"gps_lat": "", "gps_lon": " ", "iso": "", "aperture": "",
        "focal_mm": "\t", "keywords": " ", "date_offset": ""})");
    EXPECT_EQ(cleared.gps_lat, kClearGpsCoordinate);
    EXPECT_EQ(cleared.gps_lon, kClearGpsCoordinate);
    // Zero can mark a cleared ISO, aperture or focal length because no real exposure has it.
    // Latitude and longitude 0 are real places, so the coordinates above need the out-of-range
    // marker.
    EXPECT_EQ(cleared.iso, 0u);
    EXPECT_EQ(cleared.aperture, 0.0f);
    EXPECT_EQ(cleared.focal_mm, 0.0f);
    // The marker is a list holding one blank keyword. It has to differ from the empty list, which
    // means no edit.
    EXPECT_EQ(cleared.keywords, (std::vector<std::string>{""}));
    EXPECT_EQ(cleared.date_offset, kClearDateOffset);

    // Commas with nothing between them leave no pieces, so the result is the empty list and not
    // the clear marker that a blank text gives.
    EXPECT_EQ(edits_of(R"({"keywords": ",, ,"})").keywords, std::vector<std::string>{});
    // An array fills the offset in member order, years first: [0, 1, 2] is one month and two days,
    // and the members past its end are 0.
    EXPECT_EQ(edits_of(R"({"date_offset": [0, 1, 2]})").date_offset,
              (DateOffset{0, 1, 2, 0, 0, 0}));
    // An offset that moves nothing is dropped while reading. Kept as a value, it would demand an
    // EXIF time from the photo for a shift of zero.
    EXPECT_FALSE(edits_of(R"({"date_offset": {"years": 0, "seconds": 0}})").date_offset);
    EXPECT_FALSE(edits_of(R"({"date_offset": []})").date_offset);
    EXPECT_EQ(edits_of("{}"), PhotoMetadataEdits{});
    EXPECT_EQ(edits_of(R"({"keywords": null, "iso": null})"), PhotoMetadataEdits{});
}

TEST(MetadataEditsJson, ReaderRefusesTheWholeRecordForOneBadValue) {
    // Several rows sit just past a limit. 9223372036854775808 is one more than the largest signed
    // 64-bit integer, given as a number and as a text; 2147483648 is one more than `years` can
    // hold; 1e400 overflows a double; and the seven-item array has one item too many for the six
    // offset members. 400.0 is refused for ISO although it is whole, because it is written as a
    // floating-point number.
    struct Case {
        const char* text;
        const char* names;  // what the message must mention
    } cases[] = {
        {R"({"iso": "4a00"})", "`iso`"},
        {R"({"iso": -1})", "`iso`"},
        {R"({"iso": 400.0})", "`iso`"},
        {R"({"iso": 9223372036854775808})", "`iso`"},
        {R"({"iso": "9223372036854775808"})", "`iso`"},
        {R"({"aperture": "f/2.8"})", "`aperture`"},
        {R"({"aperture": "1e400"})", "`aperture`"},
        {R"({"gps_lat": "north"})", "`gps_lat`"},
        {R"({"gps_lat": "nan"})", "`gps_lat`"},
        {R"({"gps_lat": true})", "`gps_lat`"},
        {R"({"title": 5})", "`title`"},
        {R"({"keywords": ["a", 1]})", "`keywords`"},
        {R"({"keywords": {"a": 1}})", "`keywords`"},
        {R"({"date_offset": "tomorrow"})", "`date_offset`"},
        {R"({"date_offset": {"days": 1.5}})", "`days`"},
        {R"({"date_offset": {"years": 2147483648}})", "`years`"},
        {R"({"date_offset": [1, 2, 3, 4, 5, 6, 7]})", "`date_offset`"},
        {R"({"date_offset": 3})", "`date_offset`"},
        {R"({"title": "a", "title": "b"})", "duplicate field `title`"},
        {R"({"date_offset": {"days": 1, "days": 2}})", "duplicate field `days`"},
    };
    for (const auto& c : cases) {
        // Only the quoted field name, or the duplicate-field phrase, has to appear, so the rest of
        // the wording is free to change.
        EXPECT_THAT(reader_error(c.text), HasSubstr(c.names)) << c.text;
    }
    EXPECT_FALSE(parse_photo_metadata_edits(R"(["title"])").ok());
    const auto not_record = photo_metadata_edits_from_json(json("title"));
    ASSERT_FALSE(not_record.ok());
    EXPECT_THAT(not_record.error().message(), HasSubstr("PhotoMetadataEdits"));
    // The array form holds the values in key order, and no more of them than keys.
    const auto by_position = photo_metadata_edits_from_json(
        json::array({nullptr, nullptr, "48.85", nullptr, "Canon", nullptr, nullptr, nullptr, ""}));
    // Counting from 0, item 2 is `gps_lat`, item 4 is `make` and item 8 is `iso`, whose blank text
    // becomes the 0 marker. Nine items are enough for eighteen keys: those past the end count as
    // absent.
    ASSERT_TRUE(by_position.ok()) << by_position.error().message();
    EXPECT_EQ(by_position->gps_lat, 48.85);
    EXPECT_EQ(by_position->make, "Canon");
    EXPECT_EQ(by_position->iso, 0u);
    EXPECT_FALSE(by_position->date_time_original.has_value());
    EXPECT_FALSE(photo_metadata_edits_from_json(json::array({nullptr, nullptr, "north"})).ok());
    // The record has eighteen keys, `date_offset` included, so nineteen items are refused even
    // though each of them is null.
    EXPECT_FALSE(photo_metadata_edits_from_json(json(std::vector<json>(19, nullptr))).ok());
}

TEST(MetadataEditsJson, WrittenFormMarksClearedMembersAndReadsBack) {
    PhotoMetadataEdits e;
    e.title = "only";
    // Comparing dumped text instead of JSON values checks the order of the members and the
    // spelling of the numbers too.
    EXPECT_EQ(to_json(e).dump(), R"({"title":"only"})");
    EXPECT_EQ(to_json(PhotoMetadataEdits{}).dump(), "{}");

    // Starts from an empty record and lets the case set a single member, so the expected JSON
    // holds that member and nothing else.
    auto with = [](auto set) {
        PhotoMetadataEdits edits;
        set(edits);
        return edits;
    };
    // The rows pair a record with its exact text. A marker, or an aperture of 0 or below, is
    // written as a blank text. Infinity and NaN become null because JSON has no number for them.
    // Keywords are cleared only by a single blank item: {"", "b"} has two items, so it stays an
    // array.
    struct Case {
        PhotoMetadataEdits edits;
        std::string json_text;
    } cases[] = {
        {with([](PhotoMetadataEdits& e) { e.gps_lat = -9999.0; }), R"({"gps_lat":""})"},
        {with([](PhotoMetadataEdits& e) { e.gps_lat = 48.8566; }), R"({"gps_lat":48.8566})"},
        {with([](PhotoMetadataEdits& e) { e.gps_lat = std::numeric_limits<double>::infinity(); }),
         R"({"gps_lat":null})"},
        {with([](PhotoMetadataEdits& e) { e.iso = 0; }), R"({"iso":""})"},
        {with([](PhotoMetadataEdits& e) { e.iso = 400; }), R"({"iso":400})"},
        {with([](PhotoMetadataEdits& e) { e.aperture = -1.0f; }), R"({"aperture":""})"},
        {with([](PhotoMetadataEdits& e) { e.aperture = 0.0f; }), R"({"aperture":""})"},
        {with([](PhotoMetadataEdits& e) { e.aperture = 2.8; }), R"({"aperture":2.8})"},
        {with([](PhotoMetadataEdits& e) { e.focal_mm = std::numeric_limits<float>::quiet_NaN(); }),
         R"({"focal_mm":null})"},
        {with([](PhotoMetadataEdits& e) { e.keywords = {"  "}; }), R"({"keywords":""})"},
        {with([](PhotoMetadataEdits& e) { e.keywords = {" kw "}; }), R"({"keywords":[" kw "]})"},
        {with([](PhotoMetadataEdits& e) { e.keywords = {"", "b"}; }), R"({"keywords":["","b"]})"},
        {with([](PhotoMetadataEdits& e) { e.date_offset = DateOffset{}; }),
         R"({"date_offset":null})"},
        {with([](PhotoMetadataEdits& e) { e.date_offset = DateOffset{0, 0, 1, 0, 0, 0}; }),
         R"({"date_offset":{"years":0,"months":0,"days":1,"hours":0,"minutes":0,"seconds":0}})"},
        {with([](PhotoMetadataEdits& e) { e.date_offset = kClearDateOffset; }),
         R"({"date_offset":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.edits).dump(), c.json_text);

    // Every member set, in the record's order, and the reader takes it back unchanged.
    PhotoMetadataEdits all{{"2024-05-01T10:00:00",
                            10.5,
                            -20.25,
                            "Canon",
                            "R5",
                            "Canon",
                            "RF50",
                            800,
                            1.4,
                            "1/250s",
                            85.0,
                            "c",
                            "t",
                            "d",
                            {"a", "b"},
                            "Lan",
                            "©"},
                           DateOffset{-1, 2, -3, 4, -5, 6}};
    // The inner braces of `all` fill the inherited members by position and the offset follows
    // them. Reordering the members of `ExportMetadataEdits` would shift these values into other
    // fields.
    const std::string text = to_json(all).dump();
    // The offset is written second, right after the time it competes with, although the C++ record
    // declares it after the inherited members.
    EXPECT_THAT(text, StartsWith(R"({"date_time_original":"2024-05-01T10:00:00","date_offset":)"));
    EXPECT_THAT(text, HasSubstr(R"("iso":800,"aperture":1.4,"shutter":"1/250s","focal_mm":85.0,)"));
    EXPECT_EQ(edits_of(text), all);
    for (const auto& c : cases) {
        if (c.edits.aperture && *c.edits.aperture < 0) continue;  // -1 reads back as the 0 marker
        // Two spaces are written as "", which reads back as one empty keyword. The meaning is the
        // same but the record is not equal, so the row is left out of the round trip.
        if (c.edits.keywords == std::vector<std::string>{"  "}) continue;
        const auto back = edits_of(c.json_text);
        // The reader takes null for absent, so a number that is not finite or an all-zero offset
        // does not survive the trip: an empty record comes back.
        if (c.json_text.find("null") != std::string::npos) {
            EXPECT_EQ(back, PhotoMetadataEdits{}) << c.json_text;
        } else {
            EXPECT_EQ(back, c.edits) << c.json_text;
        }
    }
    // Keyword order counts.
    EXPECT_NE(edits_of(R"({"keywords":["a","b"]})"), edits_of(R"({"keywords":["b","a"]})"));
}

TEST(MetadataEditsXmp, EachFieldGivesItsProperties) {
    const XmpPatch title = patch_of(R"({"title": " Cổng cưới "})");
    EXPECT_THAT(title.attributes, IsEmpty());
    // The title is trimmed here, at the patch, since the reader keeps it as sent. It goes in as an
    // element because a language alternative is nested markup, which an attribute cannot hold.
    EXPECT_EQ(title.elements, (Pairs{{"dc:title", xmp_alt_text_xml("Cổng cưới")}}));
    EXPECT_THAT(title.removals, IsEmpty());
    const XmpPatch blank_title = patch_of(R"({"title": "   "})");
    EXPECT_THAT(blank_title.elements, IsEmpty());
    EXPECT_EQ(blank_title.removals, Names{"dc:title"});

    // Coordinates are written as degrees and decimal minutes: 48.8566 leaves 0.8566 * 60 = 51.396
    // minutes, and the sign turns into the letter, so -2.29 ends in W. Latitude 95 and longitude
    // -181 are out of range and give neither a value nor a removal. Aperture and focal length are
    // written in tenths, 2.8 as 28/10 and 85 as 850/10. The capture time and the lens model each
    // go to two properties, and clearing them has to remove both.
    struct Case {
        const char* edits;
        Pairs attributes;
        Pairs elements;
        Names removals;
    } cases[] = {
        {R"({"gps_lat": ""})", {}, {}, {"exif:GPSLatitude"}},
        {R"({"gps_lat": 48.8566})", {{"exif:GPSLatitude", "48,51.396000N"}}, {}, {}},
        {R"({"gps_lat": "48.8566"})", {{"exif:GPSLatitude", "48,51.396000N"}}, {}, {}},
        {R"({"gps_lat": 95, "gps_lon": -181})", {}, {}, {}},
        {R"({"gps_lon": -2.29})", {{"exif:GPSLongitude", "2,17.400000W"}}, {}, {}},
        {R"({"iso": "+400"})",
         {},
         {{"exif:ISOSpeedRatings", "<rdf:Seq><rdf:li>400</rdf:li></rdf:Seq>"}},
         {}},
        {R"({"iso": ""})", {}, {}, {"exif:ISOSpeedRatings"}},
        {R"({"aperture": 2.8})", {{"exif:FNumber", "28/10"}}, {}, {}},
        {R"({"aperture": ""})", {}, {}, {"exif:FNumber"}},
        {R"({"aperture": -1})", {}, {}, {"exif:FNumber"}},
        {R"({"focal_mm": "85"})", {{"exif:FocalLength", "850/10"}}, {}, {}},
        {R"({"shutter": " 1/250s "})", {{"exif:ExposureTime", "1/250"}}, {}, {}},
        {R"({"shutter": "30 s"})", {{"exif:ExposureTime", "30"}}, {}, {}},
        {R"({"shutter": "ss"})", {{"exif:ExposureTime", ""}}, {}, {}},
        {R"({"shutter": ""})", {}, {}, {"exif:ExposureTime"}},
        {R"({"keywords": "a, b,,c"})",
         {},
         {{"dc:subject",
           "<rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li><rdf:li>c</rdf:li></rdf:Bag>"}},
         {}},
        {R"({"keywords": ""})", {}, {}, {"dc:subject"}},
        {R"({"keywords": []})", {}, {}, {}},
        {R"({"keywords": ",,,"})", {}, {}, {}},
        {R"({"keywords": [" ", "x "]})",
         {},
         {{"dc:subject", "<rdf:Bag><rdf:li>x</rdf:li></rdf:Bag>"}},
         {}},
        {R"({"lens_model": "RF 50 <L>"})",
         {{"exifEX:LensModel", "RF 50 &lt;L&gt;"}, {"aux:Lens", "RF 50 &lt;L&gt;"}},
         {},
         {}},
        {R"({"lens_model": ""})", {}, {}, {"exifEX:LensModel", "aux:Lens"}},
        {R"({"date_time_original": " 2024-05-01T10:00:00 "})",
         {{"exif:DateTimeOriginal", "2024-05-01T10:00:00"},
          {"photoshop:DateCreated", "2024-05-01T10:00:00"}},
         {},
         {}},
        {R"({"date_time_original": ""})",
         {},
         {},
         {"exif:DateTimeOriginal", "photoshop:DateCreated"}},
        {R"({"date_offset": ""})", {}, {}, {"exif:DateTimeOriginal", "photoshop:DateCreated"}},
        {R"({"date_offset": {"days": 0}})", {}, {}, {}},
        {R"({"creator": "Lan & Minh", "copyright": "©", "comment": "c", "caption": "d"})",
         {},
         {{"exif:UserComment", xmp_alt_text_xml("c")},
          {"dc:description", xmp_alt_text_xml("d")},
          {"dc:creator", "<rdf:Seq><rdf:li>Lan &amp; Minh</rdf:li></rdf:Seq>"},
          {"dc:rights", xmp_alt_text_xml("©")}},
         {}},
        {R"({"make": "", "model": " ", "lens_make": "", "creator": "", "copyright": "", "comment": "", "caption": ""})",
         {},
         {},
         {"tiff:Make", "tiff:Model", "exifEX:LensMake", "exif:UserComment", "dc:description",
          "dc:creator", "dc:rights"}},
    };
    for (const auto& c : cases) {
        const XmpPatch p = patch_of(c.edits);
        // The three lists are compared whole and in order, so a property that lands in the wrong
        // list, or one too many, fails its row.
        EXPECT_EQ(p.attributes, c.attributes) << c.edits;
        EXPECT_EQ(p.elements, c.elements) << c.edits;
        EXPECT_EQ(p.removals, c.removals) << c.edits;
    }
    // Not a number: neither written nor removed.
    PhotoMetadataEdits nan;
    // The reader refuses the text "nan", so the record is filled by hand to bring such values to
    // the patch.
    nan.aperture = std::numeric_limits<float>::quiet_NaN();
    nan.gps_lat = std::numeric_limits<double>::quiet_NaN();
    const auto p = apply_metadata_edits_to_xmp(photo_named("a.jpg"), nan);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, XmpPatch{});
}

// Gives a test a real JPEG with a chosen EXIF capture time. GoogleTest builds a new fixture object
// for each test, so files written by one test are not seen by the next.
class CaptureTimeShift : public ::testing::Test {
  protected:
    // The file name is fixed, so one test holds one such photo at a time. Stem and extension are
    // filled in as well, because the returned record is also used to find the photo's sidecar.
    PhotoItemMetadata photo_taken_at(std::string_view exif_time) {
        testing::ExifFacts facts;
        facts.date_time = std::string(exif_time);
        const fs::path path = m_tmp / "IMG_7.JPG";
        testing::write_file(path, testing::jpeg_file(facts));
        PhotoItemMetadata p;
        p.file_path = path.string();
        p.file_name = "IMG_7.JPG";
        p.stem = "IMG_7";
        p.ext = "JPG";
        return p;
    }
    testing::TempDir m_tmp;
};

TEST_F(CaptureTimeShift, OffsetsMoveTheExifCaptureTime) {
    // One hour after 23:30 crosses midnight, so the date has to move along with the time. Both
    // capture-time properties must get the same result.
    const auto one_hour = edits_of(R"({"date_offset": {"hours": 1}})");
    const auto patch = apply_metadata_edits_to_xmp(photo_taken_at("2024:05:01 23:30:00"), one_hour);
    ASSERT_TRUE(patch.ok()) << patch.error().message();
    EXPECT_EQ(patch->attributes, (Pairs{{"exif:DateTimeOriginal", "2024-05-02T00:30:00"},
                                        {"photoshop:DateCreated", "2024-05-02T00:30:00"}}));

    // An explicit time wins over an offset, and the file is not even needed.
    auto both = one_hour;
    // The record now carries both a time and an offset. The photo does not exist, so resolving the
    // offset would fail; success shows that the offset was not looked at.
    both.date_time_original = "2020-01-01T00:00:00";
    const auto explicit_time = apply_metadata_edits_to_xmp(photo_named("x.jpg"), both);
    ASSERT_TRUE(explicit_time.ok());
    EXPECT_EQ(explicit_time->attributes.front().second, "2020-01-01T00:00:00");

    // Years and months move first, the day is cut to the length of the new month, and only then
    // are days and clock time added. January 31 at 23:00 plus one month, one day and two hours
    // goes to February 29, then March 1 at 23:00, then March 2 at 01:00. In the last row -1 year
    // and -13 months make -25 months, which gives 2022-04-01, and 400 days earlier is 2021-02-25.
    struct Case {
        const char* exif;
        DateOffset offset;
        const char* expected;
    } cases[] = {
        {"2024:01:31 10:00:00", {0, 1, 0, 0, 0, 0}, "2024-02-29T10:00:00"},
        {"2023:01:31 10:00:00", {0, 1, 0, 0, 0, 0}, "2023-02-28T10:00:00"},
        {"2024:03:31 10:00:00", {0, -1, 0, 0, 0, 0}, "2024-02-29T10:00:00"},
        {"2024:02:29 10:00:00", {1, 0, 0, 0, 0, 0}, "2025-02-28T10:00:00"},
        {"2024:01:01 00:00:00", {0, 0, 0, 0, 0, -1}, "2023-12-31T23:59:59"},
        {"2024:01:31 23:00:00", {0, 1, 1, 2, 0, 0}, "2024-03-02T01:00:00"},
        {" 1999:12:31 23:59:59 ", {0, 0, 0, 0, 0, 1}, "2000-01-01T00:00:00"},
        {"2024:05:01 10:00:00", {-1, -13, -400, 0, 0, 0}, "2021-02-25T10:00:00"},
    };
    for (const auto& c : cases) {
        PhotoMetadataEdits e;
        e.date_offset = c.offset;
        // The EXIF time is passed as text here, so the rows need no image file.
        const auto shifted = shift_capture_times_from("IMG_7.JPG", c.exif, e);
        ASSERT_TRUE(shifted.ok()) << c.exif;
        EXPECT_EQ(shifted->date_time_original, c.expected) << c.exif;
    }
}

TEST_F(CaptureTimeShift, AShiftThatCannotBeMadeFailsAndTheSidecarStays) {
    const fs::path sidecar = m_tmp / "IMG_7.xmp";
    const std::string before = "<rdf:Description xmp:Rating=\"4\"/>";
    testing::write_file(sidecar, before);
    // The title alone could be applied. With an offset that cannot be resolved the call fails as a
    // whole, so no patch with half of the edits comes out.
    const auto e = edits_of(R"({"date_offset": {"days": 1}, "title": "t"})");

    // No capture time in the file: the photo's name is in the message.
    PhotoItemMetadata no_exif;
    no_exif.file_path = (m_tmp / "IMG_7.JPG").string();
    no_exif.file_name = "IMG_7.JPG";
    // A PNG made without a capture time stands behind the .JPG name, so the file can be opened but
    // has no time to shift.
    testing::write_file(no_exif.file_path, testing::png_file(4, 4));
    const auto missing = apply_metadata_edits_to_xmp(no_exif, e);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "IMG_7.JPG không có giờ chụp EXIF để dời giờ");
    no_exif.file_path = (m_tmp / "absent.JPG").string();
    EXPECT_FALSE(apply_metadata_edits_to_xmp(no_exif, e).ok());
    // Neither failed call may touch the sidecar already lying next to the photo.
    EXPECT_EQ(testing::read_file(sidecar), before);

    const std::string too_far =
        "IMG_7.JPG: không dời được giờ chụp \"{}\" (giờ EXIF không hợp "
        "lệ hoặc mức dời quá lớn)";
    // The first five rows have a time that cannot be read: month and day 0, dashes for colons,
    // February 30, hour 24, and text after the seconds. The others have a good time and a shift
    // that is too large, up to the limits of the integer types, where plain arithmetic would
    // overflow. 8000 years would lead to 10024, a year of five digits.
    struct Case {
        const char* exif;
        DateOffset offset;
    } cases[] = {
        {"0000:00:00 00:00:00", {0, 0, 1, 0, 0, 0}},
        {"2024-05-01 10:00:00", {0, 0, 1, 0, 0, 0}},
        {"2024:02:30 10:00:00", {0, 0, 1, 0, 0, 0}},
        {"2024:05:01 24:00:00", {0, 0, 1, 0, 0, 0}},
        {"2024:05:01 10:00:00 extra", {0, 0, 1, 0, 0, 0}},
        {"2024:05:01 10:00:00", {0, 0, std::numeric_limits<std::int64_t>::max(), 0, 0, 0}},
        {"2024:05:01 10:00:00", {std::numeric_limits<std::int32_t>::max(), 0, 0, 0, 0, 0}},
        {"2024:05:01 10:00:00", {0, 0, 0, 0, 0, std::numeric_limits<std::int64_t>::min()}},
        {"2024:05:01 10:00:00", {8000, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        PhotoMetadataEdits shift;
        shift.date_offset = c.offset;
        const auto failed = shift_capture_times_from("IMG_7.JPG", c.exif, shift);
        ASSERT_FALSE(failed.ok()) << c.exif;
        // `fmt::runtime` is needed because the pattern is a string variable and not a constant
        // that fmt can check while compiling.
        EXPECT_EQ(
            failed.error().message(),
            fmt::format(fmt::runtime(too_far), std::string(base::trim_unicode_white_space(c.exif))))
            << c.exif;
    }
}

// Edits written through the sidecar updater come back through the culling screen's reader,
// and independent XMP readers see the same values.
TEST_F(CaptureTimeShift, EditsWrittenToASidecarReadBackTheSame) {
    const auto photo = photo_taken_at("2024:05:01 23:30:00");
    const auto edits = edits_of(R"({
        "date_offset": {"hours": 1}, "gps_lat": 48.8566, "gps_lon": "-2.29", "make": "Canon",
        "model": "EOS R5", "lens_make": "Canon", "lens_model": "RF50mm F1.2 L USM", "iso": 400,
        "aperture": 2.8, "shutter": "1/250s", "focal_mm": 50, "comment": "Tom & Jerry",
        "title": "Cổng cưới", "caption": "<first> look", "keywords": "cô dâu, chú rể",
        "creator": "Lan", "copyright": "© Lan 2024"})");
    const auto patch = apply_metadata_edits_to_xmp(photo, edits);
    ASSERT_TRUE(patch.ok()) << patch.error().message();
    const fs::path sidecar = xmp_sidecar_path(photo);
    ASSERT_TRUE(update_xmp_sidecar(sidecar, *patch).ok());
    // The rating sync afterwards keeps every edit.
    auto rated = photo;
    // The rating goes into the same sidecar after the edits. An update that rebuilt the file,
    // instead of changing its own properties, would lose them here.
    rated.stars = 4;
    rated.color_label = "Red";
    ASSERT_TRUE(update_rating_sidecar(rated).ok());

    const auto back = read_xmp_sidecar(photo, "IMG_7.JPG");
    ASSERT_TRUE(back.metadata_edits.has_value());
    PhotoMetadataEdits expected = edits;
    // A sidecar stores a time and has no place for a shift, so the read-back record holds the
    // moved time and no offset.
    expected.date_offset.reset();  // resolved into the capture time
    expected.date_time_original = "2024-05-02T00:30:00";
    // The unit letter is cut when the patch is made, so "1/250s" comes back without it.
    expected.shutter = "1/250";
    PhotoMetadataEdits got = *back.metadata_edits;
    ASSERT_TRUE(got.gps_lat && got.gps_lon);
    EXPECT_NEAR(*got.gps_lat, 48.8566, 1e-6);
    EXPECT_NEAR(*got.gps_lon, -2.29, 1e-6);
    // The sidecar holds minutes with six decimals, so a coordinate may return with a tiny rounding
    // error. Once checked within a tolerance, both are replaced by the expected values so that the
    // rest of the record can be compared exactly.
    got.gps_lat = expected.gps_lat;
    got.gps_lon = expected.gps_lon;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(back.stars, 4);
    EXPECT_EQ(back.color_label, "Red");

    const std::string text = testing::read_file(sidecar);
    // No value means the toolkit did not refuse the packet. The property check after it sees the
    // stored fraction, where ExifTool below gives a computed number.
    EXPECT_EQ(testing::xmp_toolkit_refusal(text), std::nullopt) << text;
    EXPECT_EQ(testing::xmp_toolkit_property(text, "http://ns.adobe.com/exif/1.0/", "exif:FNumber"),
              "28/10");
    const auto tool = testing::exiftool_read(sidecar);
    EXPECT_EQ(tool["XMP-exif:DateTimeOriginal"], "2024:05:02 00:30:00");
    EXPECT_EQ(tool["XMP-photoshop:DateCreated"], "2024:05:02 00:30:00");
    EXPECT_NEAR(tool["XMP-exif:GPSLatitude"].get<double>(), 48.8566, 1e-6);
    EXPECT_NEAR(tool["XMP-exif:GPSLongitude"].get<double>(), -2.29, 1e-6);
    EXPECT_EQ(tool["XMP-tiff:Make"], "Canon");
    EXPECT_EQ(tool["XMP-tiff:Model"], "EOS R5");
    EXPECT_EQ(tool["XMP-exifEX:LensModel"], "RF50mm F1.2 L USM");
    EXPECT_EQ(tool["XMP-aux:Lens"], "RF50mm F1.2 L USM");
    EXPECT_EQ(tool["XMP-exif:ISO"], 400);
    EXPECT_NEAR(tool["XMP-exif:FNumber"].get<double>(), 2.8, 1e-9);
    // 1/250 of a second is 0.004.
    EXPECT_NEAR(tool["XMP-exif:ExposureTime"].get<double>(), 0.004, 1e-9);
    EXPECT_EQ(tool["XMP-exif:FocalLength"], 50);
    EXPECT_EQ(tool["XMP-exif:UserComment"], "Tom & Jerry");
    EXPECT_EQ(tool["XMP-dc:Title"], "Cổng cưới");
    EXPECT_EQ(tool["XMP-dc:Description"], "<first> look");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(tool["XMP-dc:Subject"], (json{"cô dâu", "chú rể"}));
    EXPECT_EQ(tool["XMP-dc:Creator"], "Lan");
    EXPECT_EQ(tool["XMP-dc:Rights"], "© Lan 2024");
    EXPECT_EQ(tool["XMP-xmp:Rating"], 4);

    // Clearing every member removes every property again.
    const auto cleared = apply_metadata_edits_to_xmp(photo, edits_of(R"({
        "date_time_original": "", "gps_lat": "", "gps_lon": "", "make": "", "model": "",
        "lens_make": "", "lens_model": "", "iso": "", "aperture": "", "shutter": "",
        "focal_mm": "", "comment": "", "title": "", "caption": "", "keywords": "",
        "creator": "", "copyright": ""})"));
    ASSERT_TRUE(cleared.ok());
    ASSERT_TRUE(update_xmp_sidecar(sidecar, *cleared).ok());
    const auto empty = read_xmp_sidecar(photo, "IMG_7.JPG");
    // With each of its properties removed the sidecar yields no edits record at all, not an empty
    // one. The stars stay, since clearing metadata does not touch the rating.
    EXPECT_FALSE(empty.metadata_edits.has_value());
    EXPECT_EQ(empty.stars, 4);
    EXPECT_EQ(testing::xmp_toolkit_refusal(testing::read_file(sidecar)), std::nullopt);
}

}  // namespace
}  // namespace tavo::desktop
