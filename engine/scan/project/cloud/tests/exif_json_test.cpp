/*
 * Checks how parsed EXIF fields become the JSON object sent with a photo. The tests go from the
 * inside out: single values, tag names, then whole blocks built as TIFF bytes, parsed and passed
 * to build_exif_json, and last the Base64 encoder used for undefined data. Expected JSON is mostly
 * compared as dumped text, which also fixes number form, escaping and key order.
 */
#include "engine/scan/project/cloud/exif_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "base/log.hpp"
#include "engine/scan/project/cloud/exif_tag_names.hpp"
#include "exif/tests/exif_builder.hpp"

namespace tavo::engine::scan::project::cloud::exif_json_test {
namespace {

using exif::ExifGroup;
using exif::ExifValue;
using exif::testing::Bytes;
using exif::testing::Order;
using exif::testing::TiffBuilder;
using Ifd = TiffBuilder::Ifd;
using nlohmann::json;

// Goes through the real parser, so these tests depend on its field order and groups as well as on
// the conversion.
ExifJson build(const TiffBuilder& b) {
    auto r = exif::parse_tiff(b.build());
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return build_exif_json(*r);
}

TEST(ExifValueToJson, ValueShapes) {
    struct Case {
        std::string name;
        ExifValue value;
        std::string expected;  // compact JSON
    };
    // A single value stands alone and several become an array, so one rational is [1,0] while two
    // are nested pairs. NaN and infinity have no JSON form and become null. ASCII pieces are
    // joined by NUL after empty ones at the end are dropped, and an invalid byte turns into
    // U+FFFD, three bytes in UTF-8. Undefined data keeps its count and TIFF type number 7 beside
    // the Base64 text.
    const std::vector<Case> cases = {
        {"rational 1/0", ExifValue::rational({{1, 0}}), "[1,0]"},
        {"rationals", ExifValue::rational({{1, 2}, {3, 4}}), "[[1,2],[3,4]]"},
        {"srational", ExifValue::srational({{-1, 3}}), "[-1,3]"},
        {"one short", ExifValue::short_({7}), "7"},
        {"three shorts", ExifValue::short_({1, 2, 3}), "[1,2,3]"},
        {"no shorts", ExifValue::short_({}), "[]"},
        {"bytes", ExifValue::byte({0, 255}), "[0,255]"},
        {"long", ExifValue::long_({4000000000u}), "4000000000"},
        {"sbyte", ExifValue::sbyte({-5}), "-5"},
        {"sshorts", ExifValue::sshort({-1, 2}), "[-1,2]"},
        {"slong", ExifValue::slong({-70000}), "-70000"},
        {"float", ExifValue::float_({0.5f}), "0.5"},
        {"float NaN", ExifValue::float_({NAN}), "null"},
        {"floats with NaN inside", ExifValue::float_({1.0f, NAN, INFINITY}), "[1.0,null,null]"},
        {"double", ExifValue::double_({-2.25}), "-2.25"},
        {"ascii word", ExifValue::ascii({"Canon"}), "\"Canon\""},
        {"ascii two pieces", ExifValue::ascii({"A", "B"}), "\"A\\u0000B\""},
        {"ascii trailing NULs", ExifValue::ascii({"A", "", ""}), "\"A\""},
        {"ascii no pieces", ExifValue::ascii({}), "\"\""},
        {"ascii invalid UTF-8", ExifValue::ascii({"a\xFF"}), "\"a\xEF\xBF\xBD\""},
        {"undefined", ExifValue::undefined({'0', '2', '3', '2'}),
         R"({"count":4,"raw_b64":"MDIzMg==","value_type":7})"},
        {"undefined empty", ExifValue::undefined({}), R"({"count":0,"raw_b64":"","value_type":7})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto j = exif_value_to_json(c.value);
        ASSERT_TRUE(j.has_value());
        EXPECT_EQ(j->dump(), c.expected);
    }
    // An unknown type gives no value at all, which differs from the JSON null that a NaN gives.
    EXPECT_FALSE(exif_value_to_json(ExifValue::unknown({99, 3, 0})).has_value());
}

TEST(ExifTagName, TablesAndFallbacks) {
    EXPECT_EQ(exif_tag_name_count(), 273u);
    EXPECT_EQ(exif_tag_name(0x010F, ExifGroup::Tiff), "Make");
    EXPECT_EQ(exif_tag_name(0xA434, ExifGroup::Exif), "LensModel");
    EXPECT_EQ(exif_tag_name(0xC764, ExifGroup::Tiff), "FrameRate");
    EXPECT_EQ(exif_tag_name(0x0001, ExifGroup::Interop), "InteropIndex");
    // Only the GPS group uses the GPS names first. Interop numbers go to the general table, where
    // 1 is InteropIndex but 2 is GPSLatitude.
    EXPECT_EQ(exif_tag_name(0x0002, ExifGroup::Interop), "GPSLatitude");
    EXPECT_EQ(exif_tag_name(0x0001, ExifGroup::Gps), "GPSLatitudeRef");
    EXPECT_EQ(exif_tag_name(31, ExifGroup::Gps), "GPSHPositioningError");
    // Above 31 a GPS field falls back to the general table, and if that has no entry either, as
    // for 32, to tag_ with the decimal number: 0xC6D2 is 50898.
    EXPECT_EQ(exif_tag_name(0x0110, ExifGroup::Gps), "Model");
    EXPECT_EQ(exif_tag_name(0xC6D2, ExifGroup::Exif), "tag_50898");
    EXPECT_EQ(exif_tag_name(32, ExifGroup::Gps), "tag_32");
    // Each pair has two tag numbers with one shared name, so in the JSON object both would claim
    // the same key.
    for (auto [a, b] : {std::pair{0x828E, 0xA302},
                        {0x920B, 0xA20B},
                        {0x920C, 0xA20C},
                        {0x9214, 0xA214},
                        {0x9215, 0xA215}}) {
        EXPECT_EQ(exif_tag_name(a, ExifGroup::Tiff), exif_tag_name(b, ExifGroup::Exif));
    }
    std::set<std::string> names;
    // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
    // loop would not end.
    for (unsigned tag = 0; tag <= 0xFFFF; ++tag) {
        if (auto n = exif_tag_name_of(static_cast<std::uint16_t>(tag)))
            names.insert(std::string(*n));
    }
    // The 273 entries include the five pairs above, and the set keeps a shared name once, which
    // leaves 268.
    EXPECT_EQ(names.size(), 273u - 5u);
}

TEST(BuildExifJson, PrimaryImageFieldsUnderTheirNames) {
    // Both byte orders must give the same object.
    for (Order order : {Order::Little, Order::Big}) {
        // CFAPattern is written twice, as 0x828E in IFD0 and as 0xA302 in the Exif IFD, to see
        // which one wins. The undefined blocks of 8193 and 8192 bytes lie on either side of the
        // size limit.
        TiffBuilder b(order);
        b.ascii(Ifd::Ifd0, 0x010F, "Canon")
            .long_(Ifd::Ifd0, 0x0100, {6000})
            .short_(Ifd::Ifd0, 0x0101, {4000})
            .long_(Ifd::Ifd0, 0x0111, {1234})
            .long_(Ifd::Ifd0, 0x0117, {99})
            .ascii(Ifd::Ifd0, 0xC68B, "IMG_0001.CR3")
            .byte(Ifd::Ifd0, 0x828E, {0, 1, 1, 2})
            .undefined(Ifd::Exif, 0x9000, {'0', '2', '3', '2'})
            .undefined(Ifd::Exif, 0xA302, {0, 2, 0, 2, 1, 2})
            .undefined(Ifd::Exif, 0x927C, Bytes(8193, 1))
            .undefined(Ifd::Exif, 0xC6D2, Bytes(8192, 2))
            .rational(Ifd::Exif, 0x829D, {{28, 10}})
            .ascii(Ifd::Interop, 0x0001, "R98")
            .rational(Ifd::Gps, 2, {{51, 1}, {30, 1}, {0, 1}})
            .long_(Ifd::Ifd1, 0x0103, {6})
            .thumbnail(exif::testing::fake_jpeg(100));
        const ExifJson out = build(b);
        EXPECT_EQ(out.width, 6000u);
        EXPECT_EQ(out.height, 4000u);
        const json& o = out.object;
        std::vector<std::string> keys;
        // The lower-case tag_50898 comes last because byte order puts capitals before small
        // letters.
        for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
        // Keys in byte order; IFD1, strip, pointer and OriginalRawFileName fields left out,
        // the 8193-byte MakerNote left out, the later CFAPattern kept.
        EXPECT_EQ(keys, (std::vector<std::string>{"CFAPattern", "ExifVersion", "FNumber",
                                                  "GPSLatitude", "ImageLength", "ImageWidth",
                                                  "InteropIndex", "Make", "tag_50898"}));
        // AAIAAgEC encodes the six bytes 0, 2, 0, 2, 1, 2, those of the 0xA302 field; the 0x828E
        // bytes would have given a plain array.
        EXPECT_EQ(o["CFAPattern"].dump(), R"({"count":6,"raw_b64":"AAIAAgEC","value_type":7})");
        EXPECT_EQ(o["ExifVersion"].dump(), R"({"count":4,"raw_b64":"MDIzMg==","value_type":7})");
        EXPECT_EQ(o["FNumber"].dump(), "[28,10]");
        EXPECT_EQ(o["GPSLatitude"].dump(), "[[51,1],[30,1],[0,1]]");
        EXPECT_EQ(o["tag_50898"]["count"], 8192);
        EXPECT_EQ(o["Make"], "Canon");
    }
}

TEST(BuildExifJson, DimensionsFallBackToTheExifSizeFields) {
    TiffBuilder b;
    // The IFD0 sizes have types that are not accepted as dimensions, a rational and a byte. The
    // Exif sizes have other numbers, so 5999 and 3999 show where the result came from.
    b.rational(Ifd::Ifd0, 0x0100, {{6000, 1}})
        .byte(Ifd::Ifd0, 0x0101, {200})
        .long_(Ifd::Exif, 0xA002, {5999})
        .short_(Ifd::Exif, 0xA003, {3999});
    const ExifJson out = build(b);
    EXPECT_EQ(out.width, 5999u);
    EXPECT_EQ(out.height, 3999u);

    TiffBuilder none;
    none.ascii(Ifd::Ifd0, 0x010F, "x");
    const ExifJson empty = build(none);
    // An unknown size stays empty and is not reported as 0.
    EXPECT_FALSE(empty.width.has_value());
    EXPECT_FALSE(empty.height.has_value());
    // No fields still give an object; a default JSON value would dump as null.
    EXPECT_EQ(build_exif_json(exif::ExifData{}).object.dump(), "{}");
}

TEST(BuildExifJson, UnknownTypesAreLoggedAndLeftOut) {
    // The message is logged at Debug, so a capture from a higher level would miss it.
    base::log::ScopedCapture capture(base::log::Level::Debug);
    TiffBuilder b;
    // Type 99 is not a TIFF type. The valid Make field beside it shows that one unreadable field
    // does not cost the rest.
    b.raw(Ifd::Ifd0, 0x03E7, 99, 1, {1, 0, 0, 0}).ascii(Ifd::Ifd0, 0x010F, "x");
    const ExifJson out = build(b);
    EXPECT_EQ(out.object.dump(), R"({"Make":"x"})");
    bool found = false;
    for (const auto& record : capture->records()) {
        // Other records may be captured as well, so the loop looks only at this message; the flag
        // makes sure that it occurred.
        if (record.message != "EXIF variant unreconstructible; skipping") continue;
        found = true;
        EXPECT_EQ(record.level, base::log::Level::Debug);
        EXPECT_EQ(record.target, "tavo_revera_engin::scan::project::cloud::exif_json");
        ASSERT_EQ(record.fields.size(), 1u);
        EXPECT_EQ(record.fields[0], (std::pair<std::string, std::string>{"tag", "0x03E7"}));
    }
    EXPECT_TRUE(found);
}

TEST(Base64, StandardAlphabetWithPadding) {
    const auto enc = [](std::string_view s) {
        // The encoder takes unsigned bytes, so the text is viewed as such without a copy.
        return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    EXPECT_EQ(enc(""), "");
    // One, two and three input bytes cover each padding length: two signs, one and none.
    EXPECT_EQ(enc("f"), "Zg==");
    EXPECT_EQ(enc("fo"), "Zm8=");
    EXPECT_EQ(enc("foo"), "Zm9v");
    // The bits of FB FF BF split into 62, 63, 62, 63, the two values where the standard alphabet
    // has + and / and the URL form has other characters.
    EXPECT_EQ(enc("\xFB\xFF\xBF"), "+/+/");
}

}  // namespace
}  // namespace tavo::engine::scan::project::cloud::exif_json_test
