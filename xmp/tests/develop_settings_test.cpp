/*
 * Checks how edit parameters in JSON are written into an XMP packet and read back. Applying them
 * stores the whole JSON as sorted, compact text, compressed with raw DEFLATE and encoded as
 * unpadded Base64, and also writes each setting as its own crs property. The helpers here build
 * that stored text independently, so the tests can compare it exactly and craft damaged forms for
 * the decoder. The last tests hold the decoder to strict input and to a limit on how far it
 * inflates.
 */
#include "xmp/develop_settings.hpp"

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using nlohmann::json;

// Test-side Base64 (with padding) to craft stored texts.
std::string base64(const std::string& bytes, bool pad) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Three bytes make four characters. The casts to uint8_t matter where char is signed: a byte
    // such as 0xFF would otherwise spread ones over the bits above it.
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                          std::uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
    }
    // One leftover byte gives two characters and two give three, with the unused low bits left at
    // zero. For the single byte 0xFF the six-bit values are 63 and 48, which spells "/w".
    std::size_t rest = bytes.size() - i;
    if (rest) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint8_t(bytes[i + 1]) << 8;
        out.push_back(a[(v >> 18) & 63]);
        out.push_back(a[(v >> 12) & 63]);
        if (rest == 2) out.push_back(a[(v >> 6) & 63]);
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

// The raw DEFLATE stream zlib writes at level 9 (its zlib form less header and trailer).
std::string raw_deflate(const std::string& text) {
    // The worst-case output size; compress2 then overwrites it with the number of bytes written.
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    // An EXPECT, because the ASSERT macros only work in functions that return void.
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                        reinterpret_cast<const Bytef*>(text.data()), text.size(), 9),
              Z_OK);
    out.resize(size);
    // Drops the two header bytes and the four-byte checksum at the end, six bytes in total.
    return out.substr(2, out.size() - 6);
}

TEST(ApplyEditParameters, StoresCompressedSortedJsonAndTheSettings) {
    // The keys are out of order on purpose, to show that the stored text sorts them.
    const json params = json::parse(
        R"({"Exposure2012": 0.5, "Contrast2012": -12, "ToneCurvePV2012": [0, 0, 255, 255],
            "ProcessVersion": "11.0", "AutoLateralCA": true, "Ignored": null})");
    XmpPacket packet;
    ASSERT_TRUE(apply_edit_parameters(packet, params).ok());

    // nlohmann's default object type keeps its keys sorted, and the text has no spaces. The null
    // setting is still part of it, although it gets no property of its own.
    const std::string compact =
        R"({"AutoLateralCA":true,"Contrast2012":-12,"Exposure2012":0.5,"Ignored":null,)"
        R"("ProcessVersion":"11.0","ToneCurvePV2012":[0,0,255,255]})";
    auto stored = packet.get_text(ns::tavo_core, "DevelopSettings");
    ASSERT_TRUE(stored.has_value());
    // A byte-for-byte comparison, so it also fixes the compression level and the missing padding.
    EXPECT_EQ(*stored, base64(raw_deflate(compact), false));
    EXPECT_EQ(stored->find('='), std::string::npos);
    auto decoded = decode_develop_settings(*stored);
    ASSERT_TRUE(decoded.ok()) << decoded.error().chain();
    EXPECT_EQ(decoded->dump(), compact);

    // Each value can be read back as the type it had in the JSON.
    EXPECT_EQ(packet.get_f64(ns::crs, "Exposure2012"), 0.5);
    EXPECT_EQ(packet.get_i32(ns::crs, "Contrast2012"), -12);
    EXPECT_EQ(packet.get_text(ns::crs, "ProcessVersion"), "11.0");
    EXPECT_EQ(packet.get_bool(ns::crs, "AutoLateralCA"), true);
    EXPECT_FALSE(packet.exists(ns::crs, "Ignored"));
    EXPECT_EQ(packet.get_text(ns::tavo_core, "ToolBuildVersion"),
              std::string(tool_build_version()));
    // Present but empty: the ids were recorded and there were none, which differs from having no
    // value.
    ASSERT_TRUE(packet.referenced_big_tables().has_value());
    EXPECT_TRUE(packet.referenced_big_tables()->empty());
}

TEST(ApplyEditParameters, BuildVersionIsAShortCommitId) {
    const std::string v(tool_build_version());
    ASSERT_FALSE(v.empty());
    // "unknown" is accepted as well, in place of a commit id.
    if (v != "unknown") {
        EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos) << v;
    }
}

// Fixes the order of steps: the JSON is stored before its type is checked, and the build version
// is written after that. A failed call therefore leaves the packet partly filled.
TEST(ApplyEditParameters, NonObjectFailsAfterStoringDevelopSettings) {
    XmpPacket packet;
    auto r = apply_edit_parameters(packet, json::array({1, 2}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Failed to convert edit parameters to XMP, the edit parameters must be a JSON "
              "object");
    EXPECT_TRUE(packet.exists(ns::tavo_core, "DevelopSettings"));
    EXPECT_FALSE(packet.exists(ns::tavo_core, "ToolBuildVersion"));
}

// A text value counts as an id when it contains 32 hex digits in a row, in either case. It is then
// recorded whole, so "x" + id + "y" is kept with both extra letters, while 31 digits are not
// enough.
TEST(ApplyEditParameters, RecordsBigTableIds) {
    XmpPacket packet;
    const std::string id = "0123456789ABCDEF0123456789abcdef";
    const json params = {{"LookTable", id}, {"Short", id.substr(1)}, {"Profile", "x" + id + "y"}};
    ASSERT_TRUE(apply_edit_parameters(packet, params).ok());
    EXPECT_EQ(packet.get_text(ns::crs, "LookTable"), id);
    EXPECT_EQ(packet.get_text(ns::crs, "Short"), id.substr(1));
    EXPECT_EQ(packet.referenced_big_tables(), (std::set<std::string>{id, "x" + id + "y"}));
}

// A curve arrives as a flat list of numbers, and each X and Y pair becomes one "X, Y" item.
TEST(WriteDevelopSetting, ToneCurves) {
    struct Case {
        const char* value;
        // The items expected in the packet afterwards, also for rows that fail: pairs written
        // before the bad one stay there.
        std::vector<std::string> items;
        const char* error;
    };
    // An odd count fails on the last, incomplete pair. Coordinates must be integers that fit a
    // signed 64-bit value, so 0.5 and 18446744073709551615 are both refused. An empty list is no
    // error.
    const Case cases[] = {
        {"[0, 0, 255, 255]", {"0, 0", "255, 255"}, nullptr},
        {"[0, 0, 255]", {"0, 0"}, "Invalid chunk"},
        {"[0.5, 0]", {}, "Failed to read X for tone curve control points"},
        {"[0, 0, 1, \"a\"]", {"0, 0"}, "Failed to read Y for tone curve control points"},
        {"[18446744073709551615, 0]", {}, "Failed to read X for tone curve control points"},
        {"[]", {}, nullptr},
    };
    for (const auto& c : cases) {
        XmpPacket packet;
        std::set<std::string> ids;
        // No parent path and a name instead of an index: a setting at the top level.
        auto r =
            write_develop_setting(packet, ids, std::nullopt, std::string_view("ToneCurvePV2012Red"),
                                  json::parse(c.value));
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.value;
            EXPECT_EQ(r.error().message(), c.error) << c.value;
        } else {
            ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().chain();
        }
        std::vector<std::string> items;
        // XMP arrays count from 1, and the first index without an item ends the list.
        for (int i = 1;; ++i) {
            auto item = packet.get_array_item(ns::crs, "ToneCurvePV2012Red", i);
            if (!item) break;
            items.push_back(*item);
        }
        EXPECT_EQ(items, c.items) << c.value;
    }
    XmpPacket packet;
    std::set<std::string> ids;
    ASSERT_TRUE(write_develop_setting(packet, ids, std::nullopt, std::string_view("ToneCurve"),
                                      json::parse("[0, 0, 255, 255]"))
                    .ok());
    auto items = packet.iterate(ns::crs, "ToneCurve");
    ASSERT_TRUE(items.ok());
    ASSERT_FALSE(items->empty());
    // The first node of the iteration is the array itself. Comparing with the whole mask requires
    // every bit in it, not just one.
    EXPECT_EQ(items->front().options & prop::ordered_array, prop::ordered_array);
}

TEST(WriteDevelopSetting, NestedArraysObjectsAndLocalisedText) {
    XmpPacket packet;
    std::set<std::string> ids;
    // Covers a language table, a struct inside a struct, an array that mixes a struct with a plain
    // array, and arrays of arrays.
    const json value = json::parse(R"({
        "Look": {"Name": {"x-default": "Adobe Color", "de-DE": "Adobe Farbe"},
                 "Amount": 1, "Parameters": {"Version": 2}},
        "PaintBasedCorrections": [{"What": "Correction", "CorrectionAmount": 1.5}, [1, true, "a"]],
        "Ranges": [[1, 2], [3]]
    })");
    for (const auto& [name, v] : value.items())
        ASSERT_TRUE(
            write_develop_setting(packet, ids, std::nullopt, std::string_view(name), v).ok())
            << name;
    // Each field step in a path needs its own crs: prefix, while array steps are only an index.
    EXPECT_EQ(packet.get_text(ns::crs, "Look/crs:Amount"), "1");
    EXPECT_EQ(packet.get_text(ns::crs, "Look/crs:Parameters/crs:Version"), "2");
    // An object keyed by language, with "x-default" among its keys, becomes localised text instead
    // of a struct.
    EXPECT_EQ(packet.get_text(ns::crs, "Look/crs:Name[@xml:lang='x-default']"), "Adobe Color");
    EXPECT_TRUE(packet.exists(ns::crs, "Look/crs:Name[@xml:lang='de-DE']"));
    auto name = packet.iterate(ns::crs, "Look/crs:Name");
    ASSERT_TRUE(name.ok());
    ASSERT_FALSE(name->empty());
    EXPECT_TRUE(name->front().options & 0x1000) << "an alternative-text array";
    EXPECT_EQ(packet.get_text(ns::crs, "PaintBasedCorrections[1]/crs:What"), "Correction");
    EXPECT_EQ(packet.get_f64(ns::crs, "PaintBasedCorrections[1]/crs:CorrectionAmount"), 1.5);
    // Plain values inside an array are stored as text, so true reads back as "true".
    EXPECT_EQ(packet.get_text(ns::crs, "PaintBasedCorrections[2][1]"), "1");
    EXPECT_EQ(packet.get_text(ns::crs, "PaintBasedCorrections[2][2]"), "true");
    EXPECT_EQ(packet.get_text(ns::crs, "PaintBasedCorrections[2][3]"), "a");
    EXPECT_EQ(packet.get_text(ns::crs, "Ranges[1][2]"), "2");
    EXPECT_EQ(packet.get_text(ns::crs, "Ranges[2][1]"), "3");
    auto items = packet.iterate(ns::crs, "Ranges[1]");
    ASSERT_TRUE(items.ok());
    ASSERT_FALSE(items->empty());
    EXPECT_EQ(items->front().options & prop::ordered_array, prop::ordered_array);
    auto item = packet.iterate(ns::crs, "PaintBasedCorrections[1]");
    ASSERT_TRUE(item.ok());
    EXPECT_TRUE(item->front().options & prop::is_struct);
}

TEST(WriteDevelopSetting, NumbersAndArrayElementRules) {
    XmpPacket packet;
    std::set<std::string> ids;
    // Packet and ids are captured by reference, so the writes in this test add up in one packet.
    auto write = [&](const char* name, const json& v) {
        return write_develop_setting(packet, ids, std::nullopt, std::string_view(name), v);
    };
    ASSERT_TRUE(write("Big", json(9223372036854775807LL)).ok());
    EXPECT_EQ(packet.get_i64(ns::crs, "Big"), 9223372036854775807LL);
    // Above the toolkit's integers: a real number, never a wrong integer.
    ASSERT_TRUE(write("Huge", json(18446744073709551615ULL)).ok());
    // Doubles of this size are 2048 apart, so exact equality would be fragile; the margin still
    // catches a value that wrapped or was cut to 64 signed bits.
    EXPECT_NEAR(packet.get_f64(ns::crs, "Huge").value(), 1.8446744073709552e19, 1e6);
    ASSERT_TRUE(write("List", json::parse("[0.25, -3, false]")).ok());
    EXPECT_EQ(packet.get_text(ns::crs, "List[1]"), "0.25");
    EXPECT_EQ(packet.get_text(ns::crs, "List[2]"), "-3");
    EXPECT_EQ(packet.get_text(ns::crs, "List[3]"), "false");

    for (const json& v :
         {json(1), json("a"), json(true), json::array({1}), json::object({{"a", 1}})}) {
        // An index in place of a name means an array element, which has no place without a parent
        // path. The rule holds for each kind of value tried here.
        auto r = write_develop_setting(packet, ids, std::nullopt, std::size_t{1}, v);
        ASSERT_FALSE(r.ok()) << v.dump();
        EXPECT_EQ(r.error().message(), "Parent path must exist for array items") << v.dump();
    }
}

TEST(DecodeDevelopSettings, StrictForms) {
    const std::string json_text = R"({"Exposure2012":0.5})";
    const auto deflated = raw_deflate(json_text);
    struct Case {
        std::string stored;
        bool ok;
    };
    const std::string good = base64(deflated, false);
    std::string line_broken = good;
    // Position 4 lies between two groups, where a lenient decoder would skip the line break.
    line_broken.insert(4, "\n");
    std::string corrupt = deflated;
    // Flips bits in the middle of the stream while its length stays the same.
    corrupt[corrupt.size() / 2] ^= 0x5A;
    std::string bad_bits = base64("\xFF", false);  // "/w"
    bad_bits.back() = 'x';                         // low bits no longer zero
    // Whitespace after the JSON is allowed, and so are values other than objects, since the
    // decoder does not look at the type. A second value, stray text, cut-off JSON, a stream
    // without its last two bytes and an empty string are refused.
    const Case cases[] = {
        {good, true},
        {base64(raw_deflate(json_text + "\n \t\r"), false), true},
        {base64(raw_deflate("\"just text\""), false), true},
        {base64(raw_deflate("null"), false), true},
        {base64(deflated, true), deflated.size() % 3 == 0},
        {line_broken, false},
        {good + "AAA", false},  // a single character in the last group
        {bad_bits, false},
        {base64(corrupt, false), false},
        {base64(deflated.substr(0, deflated.size() - 2), false), false},
        {base64(raw_deflate(json_text + " trailing"), false), false},
        {base64(raw_deflate(json_text + json_text), false), false},
        {base64(raw_deflate("{\"a\":"), false), false},
        {"", false},
    };
    // If the length were a multiple of three there would be no padding to add, and the padded row
    // would just repeat the good one.
    ASSERT_NE(deflated.size() % 3, 0u) << "the padded case must carry padding";
    for (const auto& c : cases) {
        auto r = decode_develop_settings(c.stored);
        EXPECT_EQ(r.ok(), c.ok) << c.stored;
    }
    EXPECT_EQ(decode_develop_settings(good).value(), json::parse(json_text));
}

// A sidecar's 2 MiB of settings can inflate a thousandfold: the inflate itself stops at the
// settings' bound, before the text is ever held whole, and settings under it still read.
TEST(DevelopSettings, InflatingStopsAtTheSettingsBound) {
    const std::string settings = R"({"Exposure2012":0.5})";
    // 15 MiB of leading spaces is valid JSON whitespace and stays just below the 16 MiB limit.
    const std::string under = std::string(15u << 20, ' ') + settings;
    const auto read = decode_develop_settings(base64(raw_deflate(under), false));
    ASSERT_TRUE(read.ok()) << read.error().chain();
    EXPECT_EQ(*read, json::parse(settings));

    // 64 MiB of spaces is well past the limit, with valid settings at the end, so size is the only
    // reason to refuse it.
    const std::string bomb = std::string(64u << 20, ' ') + settings;
    const std::string stored = base64(raw_deflate(bomb), false);
    // DEFLATE shrinks such a run by roughly a thousand to one, so the stored text is far smaller
    // than 2 MiB and a limit on the sidecar's size would not stop it.
    ASSERT_LT(stored.size(), 2u << 20) << "the bomb must fit a sidecar";
    const auto refused = decode_develop_settings(stored);
    ASSERT_FALSE(refused.ok());
    // The text names the limit, which proves that the size check refused the input and not a JSON
    // or DEFLATE error.
    EXPECT_THAT(refused.error().chain(), testing::HasSubstr("inflate past 16 MiB"));
}

}  // namespace
}  // namespace tavo::xmp
