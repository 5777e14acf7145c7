#include "data/json_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavo::data {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(FloatTextTest, ShortestSinglePrecisionForms) {
    struct Case {
        float value;
        const char* json;   // upload documents
        const char* fixed;  // resource texts
    };
    for (const Case& c : {
             Case{0.1f, "0.1", "0.1"},
             Case{100.0f, "100.0", "100"},
             Case{2.8f, "2.8", "2.8"},
             Case{2.0f, "2.0", "2"},
             Case{-0.5f, "-0.5", "-0.5"},
             Case{0.0f, "0.0", "0"},
             Case{6000.0f, "6000.0", "6000"},
             Case{16777216.0f, "16777216.0", "16777216"},
             Case{1e20f, "1e+20", "100000002004087734272"},
             Case{1e-7f, "1e-07", "0.0000001"},
             Case{0.3333333432674408f, "0.33333334", "0.33333334"},
         }) {
        EXPECT_EQ(f32_json_text(c.value), c.json) << c.json;
        EXPECT_EQ(f32_fixed_text(c.value), c.fixed) << c.json;
        // The written text reads back to the same float.
        EXPECT_EQ(std::strtof(c.json, nullptr), c.value) << c.json;
    }
    EXPECT_EQ(f32_json_text(kNan), "null");
    EXPECT_EQ(f32_json_text(kInf), "null");
    EXPECT_EQ(f32_json_text(-kInf), "null");
}

TEST(FloatTextTest, WidenedValuesKeepTheSinglePrecisionValue) {
    EXPECT_EQ(widened(0.1f).dump(), "0.10000000149011612");
    EXPECT_EQ(widened(0.2f).dump(), "0.20000000298023224");
    EXPECT_EQ(widened(30.0f).dump(), "30.0");
    EXPECT_TRUE(widened(kNan).is_null());
    EXPECT_TRUE(widened(-kInf).is_null());
    EXPECT_TRUE(widened(std::optional<float>()).is_null());
}

TEST(JsonTextWriterTest, WritesCompactOrderedText) {
    JsonTextWriter w;
    w.begin_object();
    w.key("z").integer(-3);
    w.key("a").begin_array().f32(0.1f).null().boolean(true).string("x").end_array();
    w.key("m").begin_object().end_object();
    w.key("e").begin_array().end_array();
    w.key("o").string_or_null(std::nullopt).key("r").raw(R"({"k":1})");
    w.end_object();
    EXPECT_EQ(w.text(), R"({"z":-3,"a":[0.1,null,true,"x"],"m":{},"e":[],"o":null,"r":{"k":1}})");
    // The text is valid JSON that keeps the order.
    const auto parsed = nlohmann::ordered_json::parse(w.text());
    EXPECT_EQ(parsed.begin().key(), "z");
}

TEST(JsonTextWriterTest, EscapesStringsAndReplacesInvalidUtf8) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const Case& c : {
             Case{"plain", R"("plain")"},
             Case{"q\"b\\s/", R"("q\"b\\s/")"},
             Case{"\n\t\r\b\f", R"("\n\t\r\b\f")"},
             Case{std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
             Case{std::string("nul\0x", 5), R"("nul\u0000x")"},
             Case{"Vi\xe1\xbb\x87t \xf0\x9f\x93\xb7", "\"Vi\xe1\xbb\x87t \xf0\x9f\x93\xb7\""},
             Case{"bad\xff\xfe", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
             Case{"cut\xe1\xbb", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
             Case{"overlong\xc0\xaf", "\"overlong\xEF\xBF\xBD\xEF\xBF\xBD\""},
             Case{"surrogate\xed\xa0\x80", "\"surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
         }) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    }
}

}  // namespace
}  // namespace tavo::data
