/*
 * Checks the XMP packet from parsing through typed reads, writes and deletion to serialising. Text
 * is measured for nesting depth before the toolkit parses it, so there are two kinds of refusal,
 * told apart by their messages. Failed parses and writes come back as error results, while a read
 * that finds nothing usable comes back as an empty optional. Most tests build their input with
 * xmp_doc, passing attributes first and child elements second.
 */
#include "xmp/packet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::xmp_doc;

TEST(XmpPacket, MalformedTextFailsWithTheToolkitError) {
    // The first text is cut inside a tag, the second has two root elements, and the third never
    // closes its element.
    for (const char* text : {"<x:xmpmeta", "<a/><b/>", "<x:xmpmeta xmlns:x='adobe:ns:meta/'>"}) {
        auto packet = try_from_str(text);
        ASSERT_FALSE(packet.ok()) << text;
        EXPECT_THAT(packet.error().message(), HasSubstr("XMP Toolkit error -201")) << text;
    }
}

TEST(XmpPacket, NestingDepthIsMeasuredOverElementsOnly) {
    // The inner text sits inside all the opened elements, so one more open element in it reaches
    // depth + 1: nested(3, "<b>") gets to 4 and exceeds a limit of 3.
    auto nested = [](int depth, const std::string& inner = "") {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<a x='1>2' y=\"/>\">";
        s += inner;
        for (int i = 0; i < depth; ++i) s += "</a>";
        return s;
    };
    struct Case {
        std::string text;
        // The limit itself is still allowed: depth 3 passes a limit of 3, and depth 4 does not.
        int limit;
        bool deeper;
    };
    // The row with stray closing tags shows why depth must stop at zero. If two closings took it
    // to -2, the tag opened after them would only reach -1 and never exceed the limit of 0.
    const Case cases[] = {
        {"", 0, false},
        {nested(3), 3, false},
        {nested(4), 3, true},
        // Self-closing elements, comments, CDATA and declarations add no depth; quoted
        // values may hold '>' and "/>".
        {nested(3, "<b/><!-- <c><c><c> --><![CDATA[<d><d>]]><?pi <e>?><!DOCTYPE <f>>"), 3, false},
        {nested(3, "<b>"), 3, true},
        // Siblings do not add up.
        {nested(2) + nested(2) + nested(2), 2, false},
        // Stray closing tags take the depth no lower than zero; a cut tag counts as opened.
        {"</a></a><a", 0, true},
        {"</a></a>", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nests_deeper_than(c.text, c.limit), c.deeper) << c.text;
    }
}

TEST(XmpPacket, APacketNestedTooDeeplyIsRefusedBeforeParsing) {
    std::string inner = "<rdf:li>x</rdf:li>";
    // Each round adds two levels, a list item and a bag, so 200 rounds give 400 levels, well over
    // the limit of 100.
    for (int i = 0; i < 200; ++i) inner = "<rdf:li><rdf:Bag>" + inner + "</rdf:Bag></rdf:li>";
    auto deep =
        try_from_str(xmp_doc("", "<dc:subject><rdf:Bag>" + inner + "</rdf:Bag></dc:subject>"));
    ASSERT_FALSE(deep.ok());
    // The text is well formed, and the message is that of the depth check, not a toolkit error.
    EXPECT_EQ(deep.error().message(), "XMP packet nests deeper than 100 elements");
    // An ordinary packet with a structure inside an array is far below the limit.
    auto normal = try_from_str(
        xmp_doc("",
                "<crss:SavedSettings><rdf:Bag><rdf:li rdf:parseType=\"Resource\"><crss:Name>A</"
                "crss:Name></rdf:li></rdf:Bag></crss:SavedSettings>"));
    EXPECT_TRUE(normal.ok()) << normal.error().chain();
}

TEST(XmpPacket, ParsesWithoutRequiringTheXmpmetaElement) {
    // Some applications write a bare rdf:RDF; it must not read as an empty packet.
    auto packet = try_from_str(
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='2'/></rdf:RDF>");
    ASSERT_TRUE(packet.ok());
    // Success alone would not be enough, since a packet that parsed to nothing could succeed too.
    // The value proves the properties were read.
    EXPECT_EQ(packet->get_text(ns::xmp, "Rating"), "2");
}

TEST(XmpPacket, ToStringHasNoWrapperNoDeclarationAndOneSpaceIndent) {
    auto packet = try_from_str(xmp_doc("xmp:Rating=\"4\" tavo_core:StyleId=\"s1\""));
    ASSERT_TRUE(packet.ok());
    auto text = to_string(*packet);
    ASSERT_TRUE(text.ok());
    EXPECT_THAT(*text, ::testing::StartsWith("<x:xmpmeta"));
    EXPECT_THAT(*text, Not(HasSubstr("<?xpacket")));
    EXPECT_THAT(*text, Not(HasSubstr("<?xml")));
    EXPECT_THAT(*text, Not(HasSubstr("\t")));
    // One newline and one space: this form differs from the sidecar files, which the writer
    // indents with tabs.
    EXPECT_THAT(*text, HasSubstr("\n <rdf:RDF"));
    EXPECT_THAT(*text, HasSubstr("xmp:Rating=\"4\""));
    EXPECT_THAT(*text, HasSubstr("tavo_core:StyleId=\"s1\""));
    // The text parses back to the same properties.
    auto again = try_from_str(*text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get_text(ns::tavo_core, "StyleId"), "s1");
}

TEST(XmpPacket, DeleteCameraRawSettingsKeepsOtherNamespaces) {
    // The input mixes simple values, an array and a structure in crs with an array in crss, so
    // deletion has to handle each shape as well as both namespaces.
    auto packet = try_from_str(xmp_doc(
        "crs:Exposure2012=\"+0.50\" crs:HasCrop=\"True\" xmp:Rating=\"3\" "
        "tavo_core:ImageId=\"img\"",
        "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, "
        "255</rdf:li></rdf:Seq></crs:ToneCurvePV2012>"
        "<crs:Look rdf:parseType=\"Resource\"><crs:Name>Adobe Color</crs:Name></crs:Look>"
        "<crss:SavedSettings><rdf:Bag><rdf:li rdf:parseType=\"Resource\"><crss:Name>A</"
        "crss:Name><crss:Type>Snapshot</crss:Type></rdf:li></rdf:Bag></crss:SavedSettings>"));
    ASSERT_TRUE(packet.ok());
    // Confirms that the array was parsed, so that its absence later can only come from the
    // deletion.
    ASSERT_TRUE(packet->exists(ns::crss, "SavedSettings"));
    ASSERT_TRUE(delete_camera_raw_settings(*packet).ok());
    for (const char* name : {"Exposure2012", "HasCrop", "ToneCurvePV2012", "Look"})
        EXPECT_FALSE(packet->exists(ns::crs, name)) << name;
    EXPECT_FALSE(packet->exists(ns::crss, "SavedSettings"));
    EXPECT_EQ(packet->get_text(ns::xmp, "Rating"), "3");
    EXPECT_EQ(packet->get_text(ns::tavo_core, "ImageId"), "img");
    auto crs_items = packet->iterate(ns::crs);
    ASSERT_TRUE(crs_items.ok());
    // An item with an empty path names no property, so it may remain. Any item with a path would
    // be a setting that survived.
    for (const auto& item : *crs_items) EXPECT_TRUE(item.path.empty()) << item.path;
}

TEST(XmpPacket, TypedReadsAreAbsentWhenMissingOrUnreadable) {
    auto packet = try_from_str(
        xmp_doc("xmp:A=\"True\" xmp:B=\"False\" xmp:C=\"maybe\" xmp:D=\"+0.5\" xmp:E=\"12abc\" "
                "xmp:F=\"6\" xmp:G=\"3.5\""));
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(packet->get_bool(ns::xmp, "A"), true);
    EXPECT_EQ(packet->get_bool(ns::xmp, "B"), false);
    EXPECT_EQ(packet->get_bool(ns::xmp, "C"), std::nullopt);
    EXPECT_EQ(packet->get_f64(ns::xmp, "D"), 0.5);
    // Trailing text makes the whole value unreadable; the leading 12 is not returned.
    EXPECT_EQ(packet->get_f64(ns::xmp, "E"), std::nullopt);
    EXPECT_EQ(packet->get_i32(ns::xmp, "F"), 6);
    // A fraction is not cut down to 3 but counts as no integer at all.
    EXPECT_EQ(packet->get_i32(ns::xmp, "G"), std::nullopt);
    EXPECT_EQ(packet->get_text(ns::xmp, "Missing"), std::nullopt);
    // The length is given because a plain literal would end at the zero byte. Property A exists,
    // so a name cut short there would wrongly return "True".
    EXPECT_EQ(packet->get_text(ns::xmp, std::string_view("A\0B", 3)), std::nullopt);
    // A value with a zero byte is refused too, rather than stored as just "x".
    EXPECT_FALSE(packet->set_text(ns::xmp, "A", std::string_view("x\0y", 3)).ok());
}

TEST(XmpPacket, MovedFromPacketReadsNothingAndFailsWrites) {
    XmpPacket a;
    ASSERT_TRUE(a.set_text(ns::xmp, "Rating", "1").ok());
    // The move hands the properties over to b and leaves a without a usable packet.
    XmpPacket b = std::move(a);
    EXPECT_EQ(b.get_text(ns::xmp, "Rating"), "1");
    EXPECT_EQ(a.get_text(ns::xmp, "Rating"), std::nullopt);  // NOLINT(bugprone-use-after-move)
    // A read can say "absent", but a write or a serialisation that did nothing would lose data
    // silently, so both must return an error.
    EXPECT_FALSE(a.set_text(ns::xmp, "Rating", "2").ok());
    EXPECT_FALSE(a.to_string().ok());
}

}  // namespace
}  // namespace tavo::xmp
