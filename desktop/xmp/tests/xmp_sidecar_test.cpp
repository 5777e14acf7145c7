/*
 * Checks the sidecar code from the text upwards. The first group feeds small XML strings to the
 * scanner, the property readers and the value formatters, with no files involved. The second group
 * puts photos and sidecars into a temporary folder and checks which sidecar belongs to a photo and
 * what is read from it. That choice depends on the files lying next to the photo at the moment of
 * the call, so in those tests the order in which files are created and removed is part of the
 * test.
 */
#include "desktop/xmp/xmp_sidecar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "desktop/photos/photo_probe.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/xmp/xmp_update.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// One rdf:Description holding `attrs` on its start tag and `body` inside.
std::string sidecar_text(std::string_view attrs, std::string_view body) {
    // Both pieces are inserted as they are, without escaping, so a caller has to pass text that is
    // already XML and can pass odd markup on purpose.
    return fmt::format(
        R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" {}>{}</rdf:Description></rdf:RDF></x:xmpmeta>)",
        attrs, body);
}

TEST(XmpText, PropertiesReadAlikeAsAttributesAndElements) {
    // No value means the property was not found as plain text; an empty text means it is there
    // with nothing in it. In the third row the value is decoded once and trimmed: "&amp;lt;"
    // becomes "&lt;" and is not turned into "<".
    struct Case {
        std::string xmp;
        std::optional<std::string> rating;
        std::optional<std::string> label;
    } cases[] = {
        {sidecar_text(R"(xmp:Rating="3" xmp:Label='Red')", ""), "3", "Red"},
        {sidecar_text("", "<xmp:Rating>3</xmp:Rating><xmp:Label>Red</xmp:Label>"), "3", "Red"},
        {sidecar_text(R"(xmp:Rating = "4")", "<xmp:Label> a &amp;lt; &lt;b&gt; </xmp:Label>"), "4",
         "a &lt; <b>"},
        // The attribute wins over an element of the same name.
        {sidecar_text(R"(xmp:Rating="2")", "<xmp:Rating>5</xmp:Rating>"), "2", std::nullopt},
        // An element holding markup is not a plain value; an empty one is an empty text.
        {sidecar_text("", "<xmp:Label><b>x</b></xmp:Label><xmp:Rating></xmp:Rating>"), "",
         std::nullopt},
        // A quoted ">" does not end the start tag.
        {sidecar_text(R"(dc:x="a>b" xmp:Rating="1")", ""), "1", std::nullopt},
        // Without any Description: the whole text is searched.
        {R"(<x xmp:Rating="5"/><xmp:Label>Blue</xmp:Label>)", "5", "Blue"},
        // A Description left open is none, so the whole-text rules answer.
        {R"(<rdf:Description xmp:Rating="2"><xmp:Label>Green</xmp:Label>)", "2", "Green"},
        // A name that only ends like the property, or only begins like it, is another one.
        {sidecar_text(R"(xmp:RatingX="4" axmp:Label="Red")", ""), std::nullopt, std::nullopt},
        // Comments are not elements; a self-closing Description carries attributes.
        {sidecar_text("", "<!-- <xmp:Rating>1</xmp:Rating> --><xmp:Rating>4</xmp:Rating>"), "4",
         std::nullopt},
        {R"(<rdf:RDF><rdf:Description rdf:about="" xmp:Rating="4"/></rdf:RDF>)", "4", std::nullopt},
        // Unicode white space around a value is trimmed; a no-break space before a name counts
        // as the white space that starts it.
        {sidecar_text("\xC2\xA0xmp:Rating=\"\xE3\x80\x80"
                      "2\xC2\xA0\"",
                      ""),
         "2", std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_xmp_text(c.xmp, "xmp:Rating"), c.rating) << c.xmp;
        EXPECT_EQ(read_xmp_text(c.xmp, "xmp:Label"), c.label) << c.xmp;
    }
}

TEST(XmpText, OnlyTopLevelDescriptionsAreListed) {
    // Each false Description sits where a plain text search would find it: in a comment, in a
    // CDATA section, in a processing instruction, nested in a property, and as the start of a
    // longer tag name. Two real ones remain.
    const std::string xmp =
        R"(<r><!-- <rdf:Description a="0"> --><![CDATA[<rdf:Description>]]><?pi <rdf:Description>?>)"
        R"(<rdf:Description a="1"><x:p><rdf:Description a="2"/><rdf:Description a="3">in)"
        R"(</rdf:Description></x:p>tail</rdf:Description><rdf:Description a='>'/>)"
        R"(<rdf:DescriptionX/></r>)";
    const auto d = find_rdf_descriptions(xmp);
    // The next lines index the list, so a wrong count has to stop the test here.
    ASSERT_EQ(d.size(), 2u);
    // Cuts out the start tag. `open_end` lies just past its ">", so the cut includes that
    // character.
    auto tag = [&](const RdfDescription& r) {
        return xmp.substr(r.open_start, r.open_end - r.open_start);
    };
    EXPECT_EQ(tag(d[0]), R"(<rdf:Description a="1">)");
    EXPECT_FALSE(d[0].self_closing);
    // The nested Description's end tag does not end the outer one.
    EXPECT_THAT(xmp.substr(d[0].open_end, d[0].close_start - d[0].open_end),
                ::testing::EndsWith("</x:p>tail"));
    // The ">" inside the quotes belongs to the value, so the tag runs on to "/>".
    EXPECT_EQ(tag(d[1]), R"(<rdf:Description a='>'/>)");
    EXPECT_TRUE(d[1].self_closing);

    // A start tag without its '>' ends the scan; a Description left open is not listed.
    EXPECT_TRUE(find_rdf_descriptions(R"(<rdf:Description a="1)").empty());
    EXPECT_TRUE(find_rdf_descriptions(R"(<rdf:Description a="1">open)").empty());
    // A broken tag ends the scan but does not discard what was found before it.
    EXPECT_EQ(find_rdf_descriptions(R"(<rdf:Description/><rdf:Description a=">)").size(), 1u);
    // An unterminated comment swallows the rest.
    EXPECT_TRUE(find_rdf_descriptions("<!-- <rdf:Description/>").empty());
}

TEST(XmpText, ChildElementsAndPropertyLocations) {
    // The body mixes the cases a child scanner has to tell apart: nested markup, a property inside
    // a comment, a self-closing element, and an attribute value that contains "/>".
    const std::string xmp = sidecar_text(
        R"(dc:format="image/jpeg")",
        "\n <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Tom &amp; Jerry</rdf:li></rdf:Alt>"
        "</dc:title><!-- <xmp:Rating>1</xmp:Rating> -->\n <xmp:Nick/>"
        "<crs:Look a=\"/>\"><crs:Name>b</crs:Name></crs:Look>");
    const auto d = find_rdf_descriptions(xmp);
    ASSERT_EQ(d.size(), 1u);
    // The range runs from the end of the start tag to the beginning of the end tag, so it covers
    // the body and neither tag.
    const auto children = list_child_elements(xmp, d[0].open_end, d[0].close_start);
    // White space and the comment are skipped, and `crs:Name` is not counted because it lies
    // inside `crs:Look`.
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0].name, "dc:title");
    EXPECT_EQ(children[1].name, "xmp:Nick");
    EXPECT_EQ(xmp.substr(children[1].start, children[1].end - children[1].start), "<xmp:Nick/>");
    EXPECT_EQ(children[2].name, "crs:Look");
    EXPECT_THAT(xmp.substr(children[2].start, children[2].end - children[2].start),
                ::testing::EndsWith("</crs:Name></crs:Look>"));
    // A child running past the range ends the list.
    EXPECT_EQ(list_child_elements(xmp, d[0].open_end, children[2].end - 1).size(), 2u);

    using Kind = XmpPropertyLocation::Kind;
    const auto format = find_xmp_property(xmp, d, "dc:format");
    EXPECT_EQ(format.kind, Kind::Attribute);
    // For an attribute the location covers the value between the quotes, so replacing that range
    // leaves the name and the quotes in place.
    EXPECT_EQ(xmp.substr(format.start, format.end - format.start), "image/jpeg");
    EXPECT_EQ(find_xmp_property(xmp, d, "dc:title").kind, Kind::Element);
    // The rating exists only inside the comment, so it counts as absent.
    EXPECT_EQ(find_xmp_property(xmp, d, "xmp:Rating").kind, Kind::Absent);
    EXPECT_EQ(find_xmp_property(xmp, d, "crs:Name").kind, Kind::Absent);  // not a direct child
    // A self-closing element has no content range, so there is no value here, and an attribute is
    // no element either.
    EXPECT_FALSE(xmp_element_content(xmp, d, "xmp:Nick").has_value());
    EXPECT_FALSE(xmp_element_content(xmp, d, "dc:format").has_value());
    EXPECT_EQ(read_xmp_alt_text(xmp, d, "dc:title"), "Tom & Jerry");

    // An attribute of a second Description wins over an element of the first.
    const std::string two = R"(<rdf:Description><dc:rights>element</dc:rights></rdf:Description>)"
                            R"(<rdf:Description dc:rights="attribute"/>)";
    EXPECT_EQ(read_xmp_text(two, "dc:rights"), "attribute");
    EXPECT_EQ(find_xmp_property(two, find_rdf_descriptions(two), "dc:rights").kind,
              Kind::Attribute);

    // Counting from 0, the opening quote is at 7, the value x"y takes 8 to 10 and the closing
    // quote is at 11, which gives the half-open range {8, 11}. The double quote inside does not
    // end a value opened with a single one.
    EXPECT_EQ(find_xml_attribute(R"(<t a = 'x"y' b="2">)", "a"), (TextRange{8, 11}));
    // `ab` only begins like the name, and the bare `a` has no value, so neither of them matches.
    EXPECT_FALSE(find_xml_attribute(R"(<t ab="1" a>)", "a").has_value());
    EXPECT_FALSE(find_xml_attribute(R"(<t a="open>)", "a").has_value());
    // The result is the offset just past the markup: "<?pi?>" is six characters long. The CDATA
    // section below is not closed, so it runs to the end of its ten-character text. An ordinary
    // tag is not skipped, because the caller has to look at it.
    EXPECT_EQ(skip_xml_markup("<?pi?>x", 0), 6u);
    EXPECT_EQ(skip_xml_markup("<![CDATA[a", 0), 10u);
    EXPECT_FALSE(skip_xml_markup("<a>", 0).has_value());
}

TEST(XmpText, ListsAndLanguageAlternatives) {
    const std::string xmp = sidecar_text(
        R"(dc:format="image/jpeg" dc:source="  ")",
        "<dc:subject><rdf:Bag><rdf:li></rdf:li><rdf:li>a</rdf:li><rdf:li>  </rdf:li>"
        "<rdf:li/><rdf:li>b &amp; c</rdf:li></rdf:Bag></dc:subject>"
        R"(<dc:title><rdf:Alt><rdf:li xml:lang="vi">Cổng cưới</rdf:li><rdf:li xml:lang="x-default">Gate</rdf:li></rdf:Alt></dc:title>)"
        "<dc:rights><rdf:Alt><rdf:li></rdf:li></rdf:Alt></dc:rights>"
        "<exif:UserComment>  plain  </exif:UserComment>"
        "<dc:creator><rdf:Seq><rdf:li>Lan</rdf:li></rdf:Seq><b>x</b></dc:creator>");
    const auto d = find_rdf_descriptions(xmp);
    // Of the five items, the empty one, the blank one and the self-closing one are dropped; the
    // last is decoded from "b &amp; c".
    EXPECT_EQ(read_xmp_list(xmp, d, "dc:subject"), (std::vector<std::string>{"a", "b & c"}));
    EXPECT_TRUE(read_xmp_list(xmp, d, "dc:format").empty());        // an attribute is not a list
    EXPECT_EQ(read_xmp_alt_text(xmp, d, "dc:title"), "Cổng cưới");  // the first item wins
    // The only item is empty, and that counts as no text, not as an empty title.
    EXPECT_EQ(read_xmp_alt_text(xmp, d, "dc:rights"), std::nullopt);
    // Text without any list markup is accepted too, and so is an attribute, as `dc:format` shows
    // next. Both are trimmed, and a blank one gives no value.
    EXPECT_EQ(read_xmp_alt_text(xmp, d, "exif:UserComment"), "plain");
    EXPECT_EQ(read_xmp_alt_text(xmp, d, "dc:format"), "image/jpeg");
    EXPECT_EQ(read_xmp_alt_text(xmp, d, "dc:source"), std::nullopt);
    // The first list item is taken although this is a Seq and not an Alt, and the markup after the
    // list does not disturb it.
    EXPECT_EQ(read_xmp_alt_text(xmp, d, "dc:creator"), "Lan");
    EXPECT_EQ(read_xmp_alt_text(xmp, d, "dc:missing"), std::nullopt);
}

TEST(XmpText, NumbersCoordinatesAndEntities) {
    // `ref` is the letter that makes a coordinate negative. The parts are degrees, minutes and
    // seconds, each worth a sixtieth of the one before: "33,52.2s" is 33 + 52.2 / 60 = 33.87, and
    // the s, in either case, makes it negative. Without a letter the number keeps its own sign.
    // Empty parts, more than three parts or no digits give no value.
    struct Gps {
        const char* text;
        char ref;
        std::optional<double> value;
    } gps[] = {
        {"48,51.396000N", 'S', 48.8566},
        {"2,17,40.2W", 'W', -(2 + (17 + 40.2 / 60) / 60)},
        {"-33.86", 'S', -33.86},
        {"33,52.2s", 'S', -33.87},
        {" 10,30W ", 'W', -10.5},
        {"10,30W", 'S', 10.5},  // a letter other than the negative one is positive
        {"N", 'S', std::nullopt},
        {"1,2,3,4N", 'S', std::nullopt},
        {"abcN", 'S', std::nullopt},
        {"", 'S', std::nullopt},
        {"10,,5N", 'S', std::nullopt},
    };
    for (const auto& c : gps) {
        const auto v = parse_gps_coordinate(c.text, c.ref);
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
        if (v) {
            EXPECT_NEAR(*v, *c.value, 1e-6) << c.text;
        }
    }
    // Fractions and plain numbers are both read and rounded to one decimal: 1/3 gives 0.3, and 1/4
    // is 0.25, which rounds up to 0.3. Zero, negative and infinite values and a zero denominator
    // give nothing.
    struct Number {
        const char* text;
        std::optional<double> value;
    } numbers[] = {
        {"28/10", 2.8},        {"35", 35.0},          {"350/10", 35.0},       {"1/3", 0.3},
        {"1/4", 0.3},          {" 35 / 10 ", 3.5},    {"0/10", std::nullopt}, {"-5", std::nullopt},
        {"0", std::nullopt},   {"x/2", std::nullopt}, {"5/0", std::nullopt},  {"inf", std::nullopt},
        {"abc", std::nullopt}, {"", std::nullopt},
    };
    // The comparison is exact, without a tolerance, so the rounded result has to be the same
    // double as the literal.
    for (const auto& c : numbers) EXPECT_EQ(parse_xmp_number(c.text), c.value) << c.text;

    // Character references are decoded once; an escaped entity stays an entity.
    EXPECT_EQ(xml_unescape("&amp;lt; &lt;&gt;&quot;&apos; &#38; &#xA;&#233;&#X1F600; &amp;#38;"),
              "&lt; <>\"' & \né\xF0\x9F\x98\x80 &#38;");
    // References that stand for no character are left as written: code 0, a surrogate, a number
    // above 10FFFF, no digits at all, or a letter in a decimal number. A lone "&" and an unknown
    // entity stay as well.
    EXPECT_EQ(xml_unescape("&#0; &#xD800; &#x110000; &#; &#12a; & &bogus;"),
              "&#0; &#xD800; &#x110000; &#; &#12a; & &bogus;");
    EXPECT_EQ(xml_escape(R"(<a href="x">Tom & 'Jerry'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &apos;Jerry&apos;&lt;/a&gt;");
    // Escaping and then decoding must give back the same text even when it already looks like an
    // entity: "&amp;" is escaped to "&amp;amp;" and decoded once to "&amp;".
    for (const std::string_view text : {"", "plain", "&amp;", "&#38;", "a<b>c\"d'e&f",
                                        "&lt;&gt;&quot;&apos;", "Cổng &#x1F600;"}) {
        EXPECT_EQ(xml_unescape(xml_escape(text)), text) << text;
    }
}

TEST(XmpText, ValueFormsReadBackAsWritten) {
    // 0.8566 of a degree is 51.396 minutes. The letter follows from the sign, and -0.0 counts as
    // not negative, so it gets N.
    EXPECT_EQ(xmp_gps_coordinate_text(48.8566, 'N', 'S'), "48,51.396000N");
    EXPECT_EQ(xmp_gps_coordinate_text(-2.29, 'E', 'W'), "2,17.400000W");
    EXPECT_EQ(xmp_gps_coordinate_text(-0.0, 'N', 'S'), "0,0.000000N");
    // Minutes that would round up to 60 carry into the degrees.
    EXPECT_EQ(xmp_gps_coordinate_text(10.99999999999, 'N', 'S'), "11,0.000000N");
    EXPECT_EQ(xmp_gps_coordinate_text(-180, 'E', 'W'), "180,0.000000W");
    // -179.123456 goes through with the latitude letters: the formatter does not check ranges, so
    // its callers have to.
    for (const double v : {48.8566, -33.86, 0.0, 89.999999, -179.123456, 12.0000001}) {
        const auto back = parse_gps_coordinate(xmp_gps_coordinate_text(v, 'N', 'S'), 'S');
        ASSERT_TRUE(back.has_value()) << v;
        // The minutes are written with six decimals, so the allowed error is one millionth of a
        // minute, expressed in degrees, plus a little for floating-point noise.
        EXPECT_NEAR(*back, v, 1e-6 / 60 + 1e-12) << v;
    }
    // The value is stored in tenths. As a float, 2.8 times ten lies just under 28, so it has to be
    // rounded and not cut off.
    EXPECT_EQ(xmp_rational_text(2.8f), "28/10");
    EXPECT_EQ(xmp_rational_text(35.0f), "350/10");
    EXPECT_EQ(xmp_rational_text(0.05f), "1/10");  // halves away from zero
    // Values with at most one decimal come back unchanged, because the reader rounds to the same
    // tenth.
    for (const double v : {2.8, 1.4, 35.0, 5.6, 0.3, 105.5}) {
        EXPECT_EQ(parse_xmp_number(xmp_rational_text(v)), v);
    }
    // Items are trimmed before they are escaped. An empty list still gives a complete, empty
    // container, so a caller that wants the property gone has to remove it.
    EXPECT_EQ(xmp_list_xml("Bag", {" a ", "b&c"}),
              "<rdf:Bag><rdf:li>a</rdf:li><rdf:li>b&amp;c</rdf:li></rdf:Bag>");
    EXPECT_EQ(xmp_list_xml("Seq", {}), "<rdf:Seq></rdf:Seq>");
    EXPECT_EQ(xmp_alt_text_xml(" Tom & Jerry "),
              R"(<rdf:Alt><rdf:li xml:lang="x-default">Tom &amp; Jerry</rdf:li></rdf:Alt>)");

    // The value forms inside a packet read back through the readers.
    const std::string packet = sidecar_text(
        "", fmt::format("<dc:subject>{}</dc:subject><dc:title>{}</dc:title>",
                        xmp_list_xml("Bag", {"cô dâu", "<tiệc>"}), xmp_alt_text_xml("A & B")));
    const auto d = find_rdf_descriptions(packet);
    EXPECT_EQ(read_xmp_list(packet, d, "dc:subject"),
              (std::vector<std::string>{"cô dâu", "<tiệc>"}));
    EXPECT_EQ(read_xmp_alt_text(packet, d, "dc:title"), "A & B");
}

TEST(XmpText, RatingAndLabelAttributes) {
    // Stars above 5 are capped at 5. Labels are trimmed and matched without regard to case, then
    // written with a capital first letter. "None", an empty label and a colour outside the known
    // set count as no label.
    struct Case {
        std::uint8_t stars;
        std::string label;
        std::string rating_text;
        std::optional<std::string> label_text;  // none: the label's property is removed
    } cases[] = {
        {3, "Red", "3", "Red"},         {9, " blue ", "5", "Blue"},
        {4, "purple", "4", "Purple"},   {0, "None", "0", std::nullopt},
        {5, "NONE", "5", std::nullopt}, {1, "Orange", "1", std::nullopt},
        {2, "", "2", std::nullopt},
    };
    for (const auto& c : cases) {
        PhotoItemMetadata p;
        p.stars = c.stars;
        p.color_label = c.label;
        // The pick flag is set so that the size check below also shows that it adds no attribute
        // of its own.
        p.pick_flag = 1;
        const auto attrs = set_xmp_rating_and_label(p);
        // The rating is expected in every row, 0 stars included. The count must hold before
        // `attrs[1]` is read.
        ASSERT_EQ(attrs.size(), c.label_text ? 2u : 1u) << c.label;
        EXPECT_EQ(attrs[0], (std::pair<std::string, std::string>{"xmp:Rating", c.rating_text}));
        if (c.label_text)
            EXPECT_EQ(attrs[1], (std::pair<std::string, std::string>{"xmp:Label", *c.label_text}));
        const XmpPatch patch = rating_and_label_patch(p);
        EXPECT_EQ(patch.attributes, attrs) << c.label;
        // Leaving the label out of the attributes is not enough: one stored earlier would stay in
        // the sidecar. It has to be named as a removal.
        EXPECT_EQ(patch.removals,
                  c.label_text ? std::vector<std::string>{} : std::vector<std::string>{"xmp:Label"})
            << c.label;
    }
}

// Works on a temporary folder that lasts for one test. Sidecar choice looks at neighbouring files,
// so leftovers from another test would change the results.
class XmpSidecarFiles : public ::testing::Test {
  protected:
    // The photo record a scan would make of `name` in the temporary folder.
    PhotoItemMetadata photo(std::string_view name, std::string_view bytes = "\xFF\xD8\xFF\xD9") {
        const fs::path path = m_tmp / name;
        // A file that is already there keeps its content. The default bytes are the JPEG start and
        // end markers with no image between them.
        if (!fs::exists(path)) testing::write_file(path, bytes);
        auto probed = probe_photo_file(path);
        EXPECT_TRUE(probed.ok());
        return probed.ok() ? *probed : PhotoItemMetadata{};
    }
    TempDir m_tmp;
};

// A photo record as a scan makes it, for a file that need not exist.
PhotoItemMetadata sidecar_record(const fs::path& path, bool is_raw = false) {
    PhotoItemMetadata p;
    p.file_path = path.string();
    p.file_name = path.filename().string();
    p.stem = path.stem().string();
    // The extension is kept without its dot. The check is needed because `substr(1)` on an empty
    // string throws.
    p.ext = path.has_extension() ? path.extension().string().substr(1) : "";
    p.is_raw = is_raw;
    return p;
}

TEST_F(XmpSidecarFiles, SidecarNamesAndOwners) {
    const fs::path dir = m_tmp.path();
    const auto jpeg = sidecar_record(dir / "IMG_1.JPG");
    EXPECT_EQ(xmp_sidecar_path(jpeg), dir / "IMG_1.xmp");
    EXPECT_EQ(xmp_sidecar_path(sidecar_record(dir / "IMG_1.CR3", true)), dir / "IMG_1.xmp");
    // A name without an extension, or one that only starts with a dot, is its own stem, so the
    // suffix is added to the whole name.
    EXPECT_EQ(xmp_sidecar_path(sidecar_record(dir / "README")), dir / "README.xmp");
    EXPECT_EQ(xmp_sidecar_path(sidecar_record(dir / ".hidden")), dir / ".hidden.xmp");
    EXPECT_EQ(xmp_sidecar_path(sidecar_record(dir / "RAWNOEXT", true)), dir / "RAWNOEXT.xmp");
    EXPECT_EQ(resolve_sidecar_owner(jpeg).file_path, jpeg.file_path);  // no partner

    // One partner, in lower case on this case-sensitive file system: it owns the sidecar.
    testing::write_file(dir / "IMG_1.nef", "II*\0");
    // The record has not changed, only the folder has. With a raw file beside it the JPEG moves to
    // its full name, which leaves IMG_1.xmp to the raw file. A path worked out earlier can
    // therefore go out of date.
    EXPECT_EQ(xmp_sidecar_path(jpeg), dir / "IMG_1.JPG.xmp");
    const auto owner = resolve_sidecar_owner(jpeg);
    EXPECT_EQ(owner.file_path, (dir / "IMG_1.nef").string());
    EXPECT_EQ(owner.file_name, "IMG_1.nef");
    EXPECT_EQ(owner.ext, "nef");
    EXPECT_TRUE(owner.is_raw);
    EXPECT_EQ(xmp_sidecar_path(owner), dir / "IMG_1.xmp");
    // A folder of a partner's name is no partner; the upper-case name is tried first.
    fs::create_directory(dir / "IMG_1.ARW");
    testing::write_file(dir / "IMG_1.NEF", "II*\0");
    // Both the .nef and the .NEF file exist now, but an extension gives one partner at most, so
    // the spellings do not count as two.
    EXPECT_EQ(find_raw_partners(dir, "IMG_1"), (std::vector<fs::path>{dir / "IMG_1.NEF"}));

    // Two partners: the JPEG keeps its own.
    testing::write_file(dir / "IMG_1.CR2", "II*\0");
    EXPECT_EQ(find_raw_partners(dir, "IMG_1"),
              (std::vector<fs::path>{dir / "IMG_1.CR2", dir / "IMG_1.NEF"}));
    // With two raw files there is no telling which one the JPEG belongs to, so it stays its own
    // owner. Removing one of them below makes the choice clear again.
    EXPECT_EQ(resolve_sidecar_owner(jpeg).file_path, jpeg.file_path);
    fs::remove(dir / "IMG_1.CR2");
    EXPECT_TRUE(resolve_sidecar_owner(jpeg).is_raw);

    // Once the JPEG's own sidecar exists, it is its own owner whatever partners exist.
    testing::write_file(dir / "IMG_1.JPG.xmp", "");
    // The JPEG's sidecar is an empty file: that it exists decides the matter, not what it holds.
    EXPECT_FALSE(resolve_sidecar_owner(jpeg).is_raw);

    // Only JPEGs are redirected.
    testing::write_file(dir / "IMG_2.NEF", "II*\0");
    for (const char* name : {"IMG_2.HEIC", "IMG_2.png"}) {
        const auto other = sidecar_record(dir / name);
        EXPECT_EQ(resolve_sidecar_owner(other).file_path, other.file_path) << name;
        // These formats still take the full-name sidecar when a raw file shares their stem, so
        // they do not collide with IMG_2.xmp, but their ratings are not looked up there.
        EXPECT_EQ(xmp_sidecar_path(other), dir / (std::string(name) + ".xmp")) << name;
    }
    EXPECT_TRUE(resolve_sidecar_owner(sidecar_record(dir / "IMG_2.jpeg")).is_raw);
}

TEST_F(XmpSidecarFiles, RatingsAndLabels) {
    // Ratings are rounded with halves going up, 4.5 to 5 and 2.5 to 3, and anything outside 0 to 5
    // is dropped instead of capped. 0 is a real rating and differs from none. An empty label reads
    // as "None", while an unknown one such as "Rot" gives no label.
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
        testing::write_file(m_tmp / "IMG_1.xmp", sidecar_text(c.attrs, ""));
        const auto r = read_xmp_sidecar(p, "a/IMG_1.JPG");
        EXPECT_TRUE(r.found) << c.attrs;
        EXPECT_EQ(r.photo_id, "a/IMG_1.JPG");
        EXPECT_EQ(r.stars, c.stars) << c.attrs;
        EXPECT_EQ(r.color_label, c.label) << c.attrs;
        // Stars and labels are not metadata edits, so a sidecar holding only these leaves the
        // edits record unset.
        EXPECT_FALSE(r.metadata_edits.has_value()) << c.attrs;
        EXPECT_FALSE(r.error.has_value());
    }
}

TEST_F(XmpSidecarFiles, MetadataFieldsFromTheirProperties) {
    const auto p = photo("DSC_1.NEF", "II*\0");
    testing::write_file(
        m_tmp / "DSC_1.xmp",
        sidecar_text(R"(photoshop:DateCreated="2024-06-10T14:30:05" tiff:Make="NIKON" )"
                     R"(exif:GPSLatitude="48,51.5N" exif:GPSLongitude="95,0W" aux:Lens="50mm" )"
                     R"(exif:FNumber="28/10" exif:FocalLength="50" exif:ExposureTime="1/250")",
                     "<exif:ISOSpeedRatings><rdf:Seq><rdf:li>400</rdf:li></rdf:Seq>"
                     "</exif:ISOSpeedRatings>"
                     "<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li></rdf:li>"
                     "<rdf:li>b &amp; c</rdf:li></rdf:Bag></dc:subject>"
                     "<dc:creator><rdf:Seq><rdf:li>Lan</rdf:li><rdf:li>Minh</rdf:li></rdf:Seq>"
                     "</dc:creator>"));
    const auto r = read_xmp_sidecar(p, "DSC_1.NEF");
    ASSERT_TRUE(r.found);
    ASSERT_TRUE(r.metadata_edits.has_value());
    const PhotoMetadataEdits& m = *r.metadata_edits;
    // There is no `exif:DateTimeOriginal` in this sidecar, so the time comes from
    // `photoshop:DateCreated`. In the same way the lens model below comes from `aux:Lens`.
    EXPECT_EQ(m.date_time_original, "2024-06-10T14:30:05");
    ASSERT_TRUE(m.gps_lat.has_value());
    // 51.5 minutes are 51.5 / 60 = 0.858333 of a degree.
    EXPECT_NEAR(*m.gps_lat, 48.858333, 1e-4);
    EXPECT_NEAR(m.gps_lon.value_or(0), -95.0, 1e-9);
    EXPECT_EQ(m.make, "NIKON");
    EXPECT_EQ(m.lens_model, "50mm");
    EXPECT_EQ(m.iso, 400u);
    EXPECT_EQ(m.aperture, 2.8);
    EXPECT_EQ(m.focal_mm, 50.0);
    EXPECT_EQ(m.shutter, "1/250");
    EXPECT_EQ(m.keywords, (std::vector<std::string>{"a", "b & c"}));
    // The sidecar lists two creators but the record has room for one, so the first is taken.
    EXPECT_EQ(m.creator, "Lan");
    EXPECT_FALSE(m.model.has_value());
    EXPECT_FALSE(m.title.has_value());
    const auto j = to_json(r);
    // The first forty characters are enough to fix the order of the leading keys without repeating
    // the whole text.
    EXPECT_EQ(j.dump().substr(0, 40), R"({"photo_id":"DSC_1.NEF","found":true,"st)");
    EXPECT_FALSE(j["metadata_edits"].contains("model"));
}

TEST_F(XmpSidecarFiles, CoordinatesOutOfRangeAndZeroIsoAreDropped) {
    // Each sidecar holds a single property, so a value that is refused leaves nothing and the
    // edits record stays unset. Latitude ends at 90 and longitude at 180; an ISO of 0 and the
    // fraction 0/0 are no values. Reading 0 as an ISO would be a mistake of meaning, since in a
    // record it is the marker for clearing.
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
        testing::write_file(m_tmp / "IMG_2.xmp", sidecar_text(c.attrs, ""));
        const auto r = read_xmp_sidecar(p, "IMG_2.jpg");
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.metadata_edits.has_value(), c.has_edits) << c.attrs;
    }
}

TEST_F(XmpSidecarFiles, JpegReadsItsRawPartnersSidecar) {
    const auto jpeg = photo("IMG_1.JPG");
    // Called only to create the raw file; the returned record is not needed.
    photo("IMG_1.CR3", "....ftypcrx ");
    EXPECT_EQ(xmp_sidecar_path(jpeg), m_tmp / "IMG_1.JPG.xmp");
    testing::write_file(m_tmp / "IMG_1.xmp",
                        sidecar_text(R"(xmp:Rating="4" xmp:Label="Blue" dc:title="Tiệc")", ""));
    // Nothing exists at the JPEG's own path yet, so the rating is taken from the sidecar of its
    // single raw partner.
    const auto r = read_xmp_sidecar(jpeg, "IMG_1.JPG");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.stars, 4);
    EXPECT_EQ(r.color_label, "Blue");
    EXPECT_FALSE(r.metadata_edits.has_value());  // only ratings come from a partner's sidecar

    // Its own sidecar, once there, wins.
    testing::write_file(m_tmp / "IMG_1.JPG.xmp",
                        sidecar_text(R"(xmp:Rating="1" dc:title="x")", ""));
    const auto own = read_xmp_sidecar(jpeg, "IMG_1.JPG");
    // Now the JPEG's own sidecar is read and nothing is merged in: the single star replaces the
    // partner's four, and the title counts as an edit this time.
    EXPECT_EQ(own.stars, 1);
    EXPECT_TRUE(own.metadata_edits.has_value());

    // Two partners: the JPEG's own (missing) sidecar.
    const auto other = photo("IMG_3.jpg");
    photo("IMG_3.CR3", "....ftypcrx ");
    photo("IMG_3.cr2", "II*\0");
    testing::write_file(m_tmp / "IMG_3.xmp", sidecar_text(R"(xmp:Rating="4")", ""));
    EXPECT_EQ(find_raw_partners(m_tmp.path(), "IMG_3").size(), 2u);
    // IMG_3.xmp has a rating, but with two raw files it is not taken for the JPEG, and
    // IMG_3.jpg.xmp does not exist.
    EXPECT_FALSE(read_xmp_sidecar(other, "IMG_3.jpg").found);
}

TEST_F(XmpSidecarFiles, MissingDirectoryAndUnreadableSidecars) {
    const auto p = photo("IMG_5.JPG");
    const auto missing = read_xmp_sidecar(p, "IMG_5.JPG");
    EXPECT_FALSE(missing.found);
    // A photo without a sidecar is the normal case, so it is reported as not found and not as an
    // error.
    EXPECT_FALSE(missing.error.has_value());

    fs::create_directory(m_tmp / "IMG_5.xmp");
    // A folder under the sidecar's name is treated like a missing file.
    const auto dir = read_xmp_sidecar(p, "IMG_5.JPG");
    EXPECT_FALSE(dir.found);
    EXPECT_FALSE(dir.error.has_value());
    fs::remove(m_tmp / "IMG_5.xmp");

    // The byte C3 opens a two-byte UTF-8 character and 28 cannot continue it. The whole file is
    // refused, so the rating before the bad bytes is not used either.
    testing::write_file(m_tmp / "IMG_5.xmp", std::string_view("<x xmp:Rating=\"3\">\xC3\x28</x>"));
    const auto bad = read_xmp_sidecar(p, "IMG_5.JPG");
    EXPECT_FALSE(bad.found);
    EXPECT_FALSE(bad.stars.has_value());
    ASSERT_TRUE(bad.error.has_value());
    // Only the beginning of the message is compared, since the cause that follows the path is not
    // fixed here.
    EXPECT_THAT(*bad.error, StartsWith(fmt::format("Không đọc được sidecar XMP {}: ",
                                                   (m_tmp / "IMG_5.xmp").string())));

    // This text is valid UTF-8 but broken XML. The sidecar counts as found and simply yields no
    // rating, unlike the unreadable one above.
    testing::write_file(m_tmp / "IMG_5.xmp", std::string_view("<<<rdf:Description xmp:Rating="));
    const auto broken = read_xmp_sidecar(p, "IMG_5.JPG");
    EXPECT_TRUE(broken.found);
    EXPECT_FALSE(broken.stars.has_value());
}

}  // namespace
}  // namespace tavo::desktop
