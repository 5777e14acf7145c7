/*
 * Checks the XMP reader at two levels. The XmpText tests pass strings straight to the text
 * functions: find_rdf_descriptions gives byte ranges into the text, and the property, list and
 * text readers take those ranges together with the same text. The XmpSidecarFiles tests put photos
 * and sidecars in a temporary folder, probe the photo and call read_xmp_sidecar, which also covers
 * the choice of sidecar and the conversion to stars, labels and edits. Both levels build most of
 * their input with sidecar().
 */
#include "desktop/xmp_sidecar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "desktop/photo_probe.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// One rdf:Description holding `attrs` on its start tag and `body` inside.
std::string sidecar(std::string_view attrs, std::string_view body) {
    return fmt::format(
        R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" {}>{}</rdf:Description></rdf:RDF></x:xmpmeta>)",
        attrs, body);
}

// Values are trimmed and unescaped exactly once: " a &amp;lt; &lt;b&gt; " must give "a &lt; <b>",
// because a second pass would turn the remaining "&lt;" into "<". Single quotes and spaces around
// "=" are accepted as well.
TEST(XmpText, PropertiesReadAlikeAsAttributesAndElements) {
    struct Case {
        std::string xmp;
        std::optional<std::string> rating;
        std::optional<std::string> label;
    } cases[] = {
        {sidecar(R"(xmp:Rating="3" xmp:Label='Red')", ""), "3", "Red"},
        {sidecar("", "<xmp:Rating>3</xmp:Rating><xmp:Label>Red</xmp:Label>"), "3", "Red"},
        {sidecar(R"(xmp:Rating = "4")", "<xmp:Label> a &amp;lt; &lt;b&gt; </xmp:Label>"), "4",
         "a &lt; <b>"},
        // The attribute wins over an element of the same name.
        {sidecar(R"(xmp:Rating="2")", "<xmp:Rating>5</xmp:Rating>"), "2", std::nullopt},
        // An element holding markup is not a plain value.
        {sidecar("", "<xmp:Label><b>x</b></xmp:Label>"), std::nullopt, std::nullopt},
        // A quoted ">" does not end the start tag.
        {sidecar(R"(dc:x="a>b" xmp:Rating="1")", ""), "1", std::nullopt},
        // Without any Description: the whole text is searched.
        {R"(<x xmp:Rating="5"/><xmp:Label>Blue</xmp:Label>)", "5", "Blue"},
        // Malformed: an unclosed Description still answers.
        {R"(<rdf:Description xmp:Rating="2"><xmp:Label>Green</xmp:Label>)", "2", "Green"},
        // A name that only begins like the property is another property.
        {sidecar(R"(xmp:RatingX="4")", ""), std::nullopt, std::nullopt},
        // Comments are not elements.
        {sidecar("", "<!-- <xmp:Rating>1</xmp:Rating> --><xmp:Rating>4</xmp:Rating>"), "4",
         std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    // The ranges in `d` are offsets into c.xmp, so the readers must get the very text the ranges
    // were found in.
    for (const auto& c : cases) {
        const auto d = find_rdf_descriptions(c.xmp);
        EXPECT_EQ(read_xmp_property(c.xmp, d, "xmp:Rating"), c.rating) << c.xmp;
        EXPECT_EQ(read_xmp_property(c.xmp, d, "xmp:Label"), c.label) << c.xmp;
    }
}

TEST(XmpText, DescriptionsAreFoundInDocumentOrderWithNesting) {
    const std::string xmp =
        R"(<r><!-- <rdf:Description a="0"/> --><![CDATA[<rdf:Description>]]><?pi <rdf:Description>?>)"
        R"(<rdf:Description a="1"><rdf:Description a="2"/><rdf:Description a="3">in</rdf:Description>)"
        R"(tail</rdf:Description><rdf:Description a="4"/></r>)";
    // The Descriptions inside the comment, the CDATA section and the processing instruction must
    // not count, which leaves the four numbered 1 to 4. They are ordered by start tag, so the
    // outer one comes before the two it holds.
    const auto d = find_rdf_descriptions(xmp);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_THAT(xmp.substr(d[0].tag_begin, d[0].tag_end - d[0].tag_begin), HasSubstr("a=\"1\""));
    // The outer content has to run to its own end tag. A search that stopped at the first
    // "</rdf:Description>" would end inside element 3 and lose "tail".
    EXPECT_THAT(xmp.substr(d[0].content_begin, d[0].content_end - d[0].content_begin),
                ::testing::EndsWith("</rdf:Description>tail"));
    // A self-closing element has an empty content range.
    EXPECT_EQ(d[1].content_begin, d[1].content_end);
    EXPECT_EQ(xmp.substr(d[2].content_begin, d[2].content_end - d[2].content_begin), "in");
    EXPECT_THAT(xmp.substr(d[3].tag_begin, d[3].tag_end - d[3].tag_begin), HasSubstr("a=\"4\""));
}

TEST(XmpText, ListsAndTextOrFirstItem) {
    const std::string xmp = sidecar(
        R"(dc:format="image/jpeg")",
        "<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>  </rdf:li><rdf:li>b &amp; c</rdf:li>"
        "</rdf:Bag></dc:subject>"
        R"(<dc:title><rdf:Alt><rdf:li xml:lang="x-default">Cổng cưới</rdf:li></rdf:Alt></dc:title>)"
        "<dc:rights><rdf:Alt><rdf:li></rdf:li></rdf:Alt></dc:rights>"
        "<exif:UserComment>  plain  </exif:UserComment>");
    const auto d = find_rdf_descriptions(xmp);
    // The item holding only spaces is dropped, and the entity in the last one is decoded.
    EXPECT_EQ(read_xmp_list(xmp, d, "dc:subject"), (std::vector<std::string>{"a", "b & c"}));
    EXPECT_TRUE(read_xmp_list(xmp, d, "dc:format").empty());  // an attribute is not a list
    EXPECT_EQ(read_xmp_text(xmp, d, "dc:title"), "Cổng cưới");
    // A list whose only item is empty gives no value, not an empty string.
    EXPECT_EQ(read_xmp_text(xmp, d, "dc:rights"), std::nullopt);
    EXPECT_EQ(read_xmp_text(xmp, d, "exif:UserComment"), "plain");
    EXPECT_EQ(read_xmp_text(xmp, d, "dc:format"), "image/jpeg");
    EXPECT_EQ(read_xmp_text(xmp, d, "dc:creator"), std::nullopt);
}

TEST(XmpText, NumbersAndEntities) {
    struct Gps {
        const char* text;
        char ref;
        std::optional<double> value;
    } gps[] = {
        {"48,51.5N", 'S', 48.858333},    {"33,52.2S", 'S', -33.87},   {"33,52.2s", 'S', -33.87},
        {"2,17,40.5E", 'W', 2.294583},   {"12.5", 'S', 12.5},         {" 10,30W ", 'W', -10.5},
        {"1,2,3,4N", 'S', std::nullopt}, {"abcN", 'S', std::nullopt}, {"", 'S', std::nullopt},
        {"10,,5N", 'S', std::nullopt},
    };
    // Degrees, minutes and seconds add up as fractions: "48,51.5N" is 48 + 51.5/60 = 48.858333,
    // and "2,17,40.5E" is 2 + 17/60 + 40.5/3600 = 2.294583. `ref` is the letter that makes the
    // result negative, in either case, so "33,52.2s" gives -33.87, while "12.5" without a letter
    // stays positive. A fourth part, an empty part or text that is not a number refuses the whole
    // value.
    for (const auto& c : gps) {
        const auto v = parse_xmp_gps_coordinate(c.text, c.ref);
        // This must be an ASSERT: if only the parser gave a value, going on would dereference an
        // empty c.value.
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
        if (v) {
            EXPECT_NEAR(*v, *c.value, 1e-4) << c.text;
        }
    }
    struct Rational {
        const char* text;
        std::optional<float> value;
    } rationals[] = {
        {"28/10", 2.8f},     {"50", 50.0f},         {"0/0", std::nullopt}, {"-5/1", std::nullopt},
        {"0", std::nullopt}, {"1/4", 0.3f},         {"x/2", std::nullopt}, {" 35 / 10 ", 3.5f},
        {"71/20", 3.6f},     {"inf", std::nullopt},
    };
    // Results are rounded to one decimal, so 1/4 = 0.25 becomes 0.3 and 71/20 = 3.55 becomes 3.6.
    // Zero, negative and infinite values and a zero denominator give nothing. The floats are
    // compared exactly, so the parser has to return the same float as the literal.
    for (const auto& c : rationals) EXPECT_EQ(parse_xmp_rational(c.text), c.value) << c.text;
    // Only the five named entities are decoded; a numeric reference such as "&#38;" passes through
    // unchanged.
    EXPECT_EQ(xml_unescape("&amp;lt; &lt;&gt;&quot;&apos; &#38;"), "&lt; <>\"' &#38;");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own empty folder
// and can reuse file names.
class XmpSidecarFiles : public ::testing::Test {
  protected:
    // The photo record a scan would make of `name` in the temporary folder.
    PhotoItemMetadata photo(std::string_view name, std::string_view bytes = "\xFF\xD8\xFF\xD9") {
        const fs::path path = m_tmp / name;
        // An existing file is kept, so a test can write its own content first and then probe it.
        if (!fs::exists(path)) testing::write_file(path, bytes);
        auto probed = probe_photo_file(path);
        EXPECT_TRUE(probed.ok());
        return probed.ok() ? *probed : PhotoItemMetadata{};
    }
    TempDir m_tmp;
};

// Ratings round to the nearest whole star with halves going up, so 4.5 gives 5 and 2.5 gives 3.
// Values outside 0 to 5 and text that is no number give no stars, whereas "0" is a real rating of
// zero. Labels are trimmed and matched without regard to case; an empty label means "None", but an
// unknown one such as "Rot" gives no label at all.
TEST_F(XmpSidecarFiles, RatingsAndLabels) {
    struct Case {
        std::string attrs;
        std::optional<std::uint8_t> stars;
        std::optional<std::string> label;
    } cases[] = {
        {R"(xmp:Rating="3" xmp:Label="Red")", 3, "Red"},
        {R"(xmp:Rating="-1" xmp:Label="")", std::nullopt, "None"},
        {R"(xmp:Rating="4.5" xmp:Label="Rot")", 5, std::nullopt},
        {R"(xmp:Rating="2.5" xmp:Label=" GREEN ")", 3, "Green"},
        {R"(xmp:Rating="6" xmp:Label="none")", std::nullopt, "None"},
        {R"(xmp:Rating="" xmp:Label="purple")", std::nullopt, "Purple"},
        {R"(xmp:Rating="three")", std::nullopt, std::nullopt},
        {R"(xmp:Rating="0")", 0, std::nullopt},
    };
    const auto p = photo("IMG_1.JPG");
    for (const auto& c : cases) {
        // Each case overwrites the same sidecar while the photo record stays the same, so the
        // reader must take the text from disk on every call.
        testing::write_file(m_tmp / "IMG_1.xmp", sidecar(c.attrs, ""));
        const auto r = read_xmp_sidecar(p, "a/IMG_1.JPG");
        EXPECT_TRUE(r.found) << c.attrs;
        EXPECT_EQ(r.photo_id, "a/IMG_1.JPG");
        EXPECT_EQ(r.stars, c.stars) << c.attrs;
        EXPECT_EQ(r.color_label, c.label) << c.attrs;
        // Ratings and labels are not metadata edits; a sidecar with nothing else must leave the
        // edits absent, not present and empty.
        EXPECT_FALSE(r.metadata_edits.has_value()) << c.attrs;
        EXPECT_FALSE(r.error.has_value());
    }
}

TEST_F(XmpSidecarFiles, MetadataFieldsFromTheirProperties) {
    const auto p = photo("DSC_1.NEF", "II*\0");
    testing::write_file(
        m_tmp / "DSC_1.xmp",
        sidecar(R"(photoshop:DateCreated="2024-06-10T14:30:05" tiff:Make="NIKON" )"
                R"(exif:GPSLatitude="48,51.5N" exif:GPSLongitude="95,0W" aux:Lens="50mm" )"
                R"(exif:FNumber="28/10" exif:FocalLength="50" exif:ExposureTime="1/250")",
                "<exif:ISOSpeedRatings><rdf:Seq><rdf:li>400</rdf:li></rdf:Seq>"
                "</exif:ISOSpeedRatings>"
                "<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li></rdf:li>"
                "<rdf:li>b &amp; c</rdf:li></rdf:Bag></dc:subject>"
                "<dc:creator><rdf:Seq><rdf:li>Lan</rdf:li><rdf:li>Minh</rdf:li></rdf:Seq>"
                "</dc:creator>"));
    // The properties are spread over attributes and list elements on purpose, since one read has
    // to gather both forms.
    const auto r = read_xmp_sidecar(p, "DSC_1.NEF");
    ASSERT_TRUE(r.found);
    ASSERT_TRUE(r.metadata_edits.has_value());
    const PhotoMetadataEdits& m = *r.metadata_edits;
    EXPECT_EQ(m.date_time_original, "2024-06-10T14:30:05");
    ASSERT_TRUE(m.gps_lat.has_value());
    EXPECT_NEAR(*m.gps_lat, 48.858333, 1e-4);
    // The fallback 0 makes a missing longitude fail the comparison instead of dereferencing an
    // empty optional.
    EXPECT_NEAR(m.gps_lon.value_or(0), -95.0, 1e-9);
    EXPECT_EQ(m.make, "NIKON");
    EXPECT_EQ(m.lens_model, "50mm");
    EXPECT_EQ(m.iso, 400u);
    EXPECT_EQ(m.aperture, 2.8f);
    EXPECT_EQ(m.focal_mm, 50.0f);
    EXPECT_EQ(m.shutter, "1/250");
    EXPECT_EQ(m.keywords, (std::vector<std::string>{"a", "b & c"}));
    // The creator is a single value, so the first of the two list items is taken.
    EXPECT_EQ(m.creator, "Lan");
    EXPECT_FALSE(m.model.has_value());
    EXPECT_FALSE(m.title.has_value());
    const auto j = to_json(r);
    // The first 40 characters pin the key order: photo_id, then found, then a key beginning with
    // "st". The next check requires an unset field to be left out, not written as null.
    EXPECT_EQ(j.dump().substr(0, 40), R"({"photo_id":"DSC_1.NEF","found":true,"st)");
    EXPECT_FALSE(j["metadata_edits"].contains("model"));
}

// Latitude 95 lies beyond 90 and longitude 181 beyond 180, so both are dropped. Each case holds
// one property, so dropping it must leave no edits at all, though the sidecar still counts as
// found. A leading plus sign is accepted, as in "+200".
TEST_F(XmpSidecarFiles, CoordinatesOutOfRangeAndZeroIsoAreDropped) {
    struct Case {
        std::string attrs;
        bool has_edits;
    } cases[] = {
        {R"(exif:GPSLatitude="95,0N")", false},   {R"(exif:GPSLatitude="33,52.2S")", true},
        {R"(exif:GPSLongitude="181W")", false},   {R"(exif:ISOSpeedRatings="0")", false},
        {R"(exif:ISOSpeedRatings="+200")", true}, {R"(exif:FNumber="0/0")", false},
    };
    const auto p = photo("IMG_2.jpg");
    for (const auto& c : cases) {
        testing::write_file(m_tmp / "IMG_2.xmp", sidecar(c.attrs, ""));
        const auto r = read_xmp_sidecar(p, "IMG_2.jpg");
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.metadata_edits.has_value(), c.has_edits) << c.attrs;
    }
}

TEST_F(XmpSidecarFiles, JpegReadsItsRawPartnersSidecar) {
    const auto jpeg = photo("IMG_1.JPG");
    // The JPEG was probed before this raw file existed, so its record cannot know the partner; the
    // folder has to be searched when the sidecar is read.
    photo("IMG_1.CR3", "....ftypcrx ");
    // With a raw partner beside it, the JPEG's own sidecar carries the full file name, because
    // IMG_1.xmp belongs to the raw file.
    EXPECT_EQ(xmp_sidecar_path(jpeg), m_tmp / "IMG_1.JPG.xmp");
    testing::write_file(m_tmp / "IMG_1.xmp",
                        sidecar(R"(xmp:Rating="4" xmp:Label="Blue" dc:title="Tiệc")", ""));
    const auto r = read_xmp_sidecar(jpeg, "IMG_1.JPG");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.stars, 4);
    EXPECT_EQ(r.color_label, "Blue");
    EXPECT_FALSE(r.metadata_edits.has_value());  // only ratings come from a partner's sidecar

    // Its own sidecar, once there, wins.
    testing::write_file(m_tmp / "IMG_1.JPG.xmp", sidecar(R"(xmp:Rating="1" dc:title="x")", ""));
    const auto own = read_xmp_sidecar(jpeg, "IMG_1.JPG");
    EXPECT_EQ(own.stars, 1);
    EXPECT_TRUE(own.metadata_edits.has_value());

    // Two partners: the JPEG's own (missing) sidecar.
    const auto other = photo("IMG_3.jpg");
    photo("IMG_3.CR3", "....ftypcrx ");
    photo("IMG_3.cr2", "II*\0");
    testing::write_file(m_tmp / "IMG_3.xmp", sidecar(R"(xmp:Rating="4")", ""));
    // Shows that both raw files are recognised, the lower-case extension included, so the result
    // below comes from having two candidates and not from a missed partner.
    EXPECT_EQ(list_raw_partners(m_tmp.path(), "IMG_3").size(), 2u);
    EXPECT_FALSE(read_xmp_sidecar(other, "IMG_3.jpg").found);
}

TEST_F(XmpSidecarFiles, MissingDirectoryAndUnreadableSidecars) {
    const auto p = photo("IMG_5.JPG");
    const auto missing = read_xmp_sidecar(p, "IMG_5.JPG");
    EXPECT_FALSE(missing.found);
    EXPECT_FALSE(missing.error.has_value());

    // A folder with the sidecar's name is treated like a missing sidecar, without an error.
    fs::create_directory(m_tmp / "IMG_5.xmp");
    const auto dir = read_xmp_sidecar(p, "IMG_5.JPG");
    EXPECT_FALSE(dir.found);
    EXPECT_FALSE(dir.error.has_value());
    // The folder must go before a file of the same name can be written.
    fs::remove(m_tmp / "IMG_5.xmp");

    // The byte C3 opens a two-byte UTF-8 sequence that 28 cannot continue. Such a text is refused
    // whole: the well-formed rating before the bad byte must not be reported.
    testing::write_file(m_tmp / "IMG_5.xmp", std::string_view("<x xmp:Rating=\"3\">\xC3\x28</x>"));
    const auto bad = read_xmp_sidecar(p, "IMG_5.JPG");
    EXPECT_FALSE(bad.found);
    EXPECT_FALSE(bad.stars.has_value());
    ASSERT_TRUE(bad.error.has_value());
    EXPECT_THAT(*bad.error, StartsWith(fmt::format("Không đọc được sidecar XMP {}: ",
                                                   (m_tmp / "IMG_5.xmp").string())));

    // Broken markup in valid UTF-8 is not an error: the sidecar is found but yields no rating.
    testing::write_file(m_tmp / "IMG_5.xmp", std::string_view("<<<rdf:Description xmp:Rating="));
    const auto broken = read_xmp_sidecar(p, "IMG_5.JPG");
    EXPECT_TRUE(broken.found);
    EXPECT_FALSE(broken.stars.has_value());
}

}  // namespace
}  // namespace tavo::desktop
