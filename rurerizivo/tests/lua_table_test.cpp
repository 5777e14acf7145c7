// Lua table text to JSON: the literal grammar read as Lua would build it, the conversion rules,
// the failures, and the texts a hostile catalog may hold (nothing in them runs).

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rurerizivo/lua_table.hpp"

namespace tavo::rurerizivo {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The texts of the fixtures, each with the JSON the Lua 5.4 evaluation made of it before the
// texts were read without running them. The dump compares integers and floats apart (5 and
// 5.0), which the JSON values' own equality does not.
TEST(LuaTableToJson, ReadsTheFixtureTextsAsTheLuaEvaluationDid) {
    const fs::path folder = fs::path(TAVO_TEST_DATA_DIR) / "rurerizivo" / "lua_texts";
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".lua") continue;
        const std::string stem = entry.path().stem().string();
        const std::string global = stem == "preferences"        ? "prefs"
                                   : stem == "recent-libraries" ? "recentLibraries"
                                                                : "s";
        auto expected_path = entry.path();
        expected_path.replace_extension(".json");
        const auto expected = nlohmann::json::parse(read_file(expected_path));
        auto value = lua_table_to_json_value(read_file(entry.path()), global);
        ASSERT_TRUE(value.ok()) << stem << ": " << value.error().chain();
        EXPECT_EQ(value->dump(1), expected.dump(1)) << stem;
        ++compared;
    }
    EXPECT_GE(compared, 10);
}

TEST(LuaTableToJson, ConvertsValuesByTheirLuaKinds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s = { Exposure2012 = 0.35, Temperature = 5500, Tint = 5.0, Enabled = true }",
         R"({"Enabled":true,"Exposure2012":0.35,"Temperature":5500,"Tint":5.0})"},
        {"s = {}", "{}"},
        {"x = 1", "null"},
        {"", "null"},
        {"s = { 1, 2, x = 3 }", "[1,2]"},
        {"s = { x = 1e999, y = -1e999 }", R"({"x":null,"y":null})"},
        {"s = 'text'", "\"text\""},
        {"s = 'ảnh'", "\"ảnh\""},
        {"s = -0x7FFFFFFFFFFFFFFF", "-9223372036854775807"},
        {"s = 1 s = 2; x = 3", "2"},
        {"return { a = 1 }", R"({"a":1})"},
        {"s = { 1 } return { 2 }", "[1]"},
        // Long strings read their line ends as one newline, and so does an escaped one.
        {"s = [[\r\na\r\nb\n\rc\rd]]", R"("a\nb\nc\nd")"},
        {"s = 'a\\\r\nb'", R"("a\nb")"},
        {"s = '\\u{7FF}\\u{FFFF}\\0'", R"("߿￿\u0000")"},
        {"s = { [-1] = 1, [0] = 2, 'one' }", R"(["one"])"},
        {"s = { [true] = 1, 'one' }", R"(["one"])"},
        // A key written after the list items stored before it wins over them; Lua stores list
        // items fifty at a time.
        {"s = { [2] = 'k', 'a', 'b' }", R"(["a","b"])"},
    };
    for (const auto& [text, json] : cases) {
        auto value = lua_table_to_json_value(text, "s");
        ASSERT_TRUE(value.ok()) << text << ": " << value.error().chain();
        EXPECT_EQ(value->dump(), json) << text;
    }
}

TEST(LuaTableToJson, FailuresSayWhichStepFailed) {
    const std::string kEvaluate = "Failed to evaluate Lua table: ";
    const std::string kSerialize = "Failed to serialize Lua table to JSON value ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s = { [5] = 1 }", kSerialize + "invalid type: integer `5`, expected a string"},
        {"s = { [true] = 1 }", kSerialize + "invalid type: boolean `true`, expected a string"},
        {"s = { [1.5] = 1 }", kSerialize + "invalid type: floating point `1.5`, expected a string"},
        // Lua's length finds border zero here, so the table is an object with an integer key.
        {"s = { nil, nil, 1, nil, nil, nil, nil, nil }",
         kSerialize + "invalid type: integer `3`, expected a string"},
        {"s = '\\xff'", kSerialize + "invalid type: byte array, expected any valid JSON value"},
        {"s = { a = { '\\xff' } }", "expected any valid JSON value"},
        {"s = { ['\\xff'] = 1 }", kSerialize + "invalid type: byte array, expected a string"},
        {"s = '\\u{D800}'", "expected any valid JSON value"},
        {"s = {", kEvaluate + "line 1: '}' expected at the end of the text"},
        {"s = { a = 1\n b = 2 }", kEvaluate + "line 2: '}' expected"},
        {"s = { f = function() end }", kEvaluate + "line 1: 'function' is not a literal"},
        {"s = {} s.me = s", kEvaluate + "line 1: '=' expected after 's'"},
        {"local s = {}", kEvaluate + "line 1: unexpected 'local'"},
        {"s = { [nil] = 1 }", kEvaluate + "line 1: table index is nil"},
        {"s = { [{}] = 1 }", kEvaluate + "line 1: a table cannot be a key"},
        {"s = 1 + 2", kEvaluate + "line 1: unexpected symbol near '+'"},
        {"s = 'open", kEvaluate + "line 1: unfinished string"},
        {"s = 'a\nb'", kEvaluate + "line 1: unfinished string"},
        {"s = [==[ ]=]", kEvaluate + "line 1: unfinished long string"},
        {"s = '\\q'", kEvaluate + "line 1: invalid escape sequence"},
        {"s = '\\256'", kEvaluate + "line 1: decimal escape too large"},
        {"s = '\\x4'", kEvaluate + "line 1: hexadecimal digit expected"},
        {"s = '\\u{80000000}'", kEvaluate + "line 1: UTF-8 value too large"},
        {"s = 3x", kEvaluate + "line 1: malformed number"},
        {"s = 1e", kEvaluate + "line 1: malformed number"},
        {"s = 0x", kEvaluate + "line 1: malformed number"},
        {"s = - - 1", kEvaluate + "line 1: a number expected after '-'"},
        {"s = {} --[[ open", kEvaluate},
        {"return 1 s = 2", kEvaluate + "line 1: '<eof>' expected after the return"},
        {std::string("\x1bLua\x54\x00", 6), kEvaluate + "line 1: unexpected symbol near byte 0x1b"},
    };
    for (const auto& [text, message] : cases) {
        auto value = lua_table_to_json_value(text, "s");
        ASSERT_FALSE(value.ok()) << text;
        EXPECT_THAT(value.error().message(), HasSubstr(message)) << text;
    }
}

// What the catalogs of others were found to hold, and what makes a reader spend without end:
// code that loops in C through metamethods, long-string comparisons, a table reached along
// many branches, deep nesting, huge literals. Each is refused without running anything, or
// read as the data it spells out.
TEST(LuaTableToJson, HostileTextsAreRefusedOrReadAsData) {
    const std::string kEvaluate = "Failed to evaluate Lua table: ";
    const std::string kSerialize = "Failed to serialize Lua table to JSON value ";
    std::vector<std::pair<std::string, std::string>> refused = {
        {"local t = setmetatable({}, {__index = table.concat}) "
         "s = {x = table.concat(t, \"\", 1, math.maxinteger)}",
         kEvaluate + "line 1: unexpected 'local'"},
        {"s = { x = table.unpack(setmetatable({}, {__index = table.concat}), 1, 1e8) }",
         kEvaluate + "line 1: 'table' is not a literal value"},
        {"while true do end", kEvaluate + "line 1: unexpected 'while'"},
        {"s = { x = string.find(string.rep('a', 3000), string.rep('a-', 40) .. 'b') }",
         kEvaluate + "line 1: 'string' is not a literal value"},
        {"local a = string.rep('\\0', 5 << 20) local b = a for i = 1, 200 do s = a == b end",
         kEvaluate + "line 1: unexpected 'local'"},
        {"t = { 1 } t = { t, t } s = { t, t }", kEvaluate + "line 1: '=' expected after 't'"},
        {"s = " + std::string(10000, '{') + std::string(10000, '}'),
         kEvaluate + "line 1: the text nests tables deeper than 200 levels"},
        {"s = " + std::string(201, '{') + std::string(201, '}'),
         kEvaluate + "line 1: the text nests tables deeper than 200 levels"},
        {"s = '" + std::string((std::size_t{16} << 20) + 1, 'x') + "'",
         kEvaluate + "the text is longer than 16777216 bytes"},
        {"s = '" + std::string(10 << 20, 'x'), kEvaluate + "line 1: unfinished string"},
    };
    std::string many_values = "s = {";
    for (int i = 0; i <= 1'000'000; ++i) many_values += "0,";
    refused.emplace_back(many_values + "}",
                         kEvaluate + "line 1: the text holds more than 1000000 values");
    // A handful of keys gives a border of half a million: the array is within the bounds.
    std::string sparse = "s = {";
    for (std::uint64_t k = 1; k <= (std::uint64_t{1} << 19); k *= 2) {
        sparse += "[" + std::to_string(k) + "] = 1,";
    }
    for (const auto& [text, message] : refused) {
        auto value = lua_table_to_json_value(text, "s");
        ASSERT_FALSE(value.ok()) << text.substr(0, 80);
        EXPECT_THAT(value.error().message(), HasSubstr(message)) << text.substr(0, 80);
    }
    auto array = lua_table_to_json_value(sparse + "}", "s");
    ASSERT_TRUE(array.ok()) << array.error().chain();
    EXPECT_EQ(array->size(), std::size_t{1} << 19);
    auto past = lua_table_to_json_value(sparse + "[1048576] = 1, [2097152] = 1 }", "s");
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message(), kSerialize + "the Lua table is too large");

    // Literals as large as a text may be are read as they are.
    const std::string ten_mb(10 << 20, 'x');
    for (const std::string& text :
         {"s = '" + ten_mb + "'", "s = [==[" + ten_mb + "]==]", "s = { x = \"" + ten_mb + "\" }",
          "s = {" + std::string(199, '{') + std::string(199, '}') + "}"}) {
        auto value = lua_table_to_json_value(text, "s");
        ASSERT_TRUE(value.ok()) << text.substr(0, 40) << ": " << value.error().chain();
    }
    // Escapes that make JSON larger than the text count against the JSON bound.
    const auto zeros = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "\\0";
        return text;
    };
    const LuaTextLimits small{.json_bytes = 4000};
    auto within = lua_table_to_json_value("s = { '" + zeros(600) + "' }", "s", small);
    ASSERT_TRUE(within.ok()) << within.error().chain();
    for (const std::string& text : {"s = { '" + zeros(700) + "' }", "s = '" + zeros(700) + "'"}) {
        auto over = lua_table_to_json_value(text, "s", small);
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error().message(), kSerialize + "the Lua table is too large");
    }
}

// A second of CPU time, as an optimised build spends it; the sanitizers' checks on every
// access make a build with them several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kSecond = std::chrono::seconds(5);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr auto kSecond = std::chrono::seconds(5);
#else
constexpr auto kSecond = std::chrono::seconds(1);
#endif
#else
constexpr auto kSecond = std::chrono::seconds(1);
#endif

// The CPU time this thread has used.
std::chrono::microseconds thread_cpu_time() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A list of half a million entries spelled by twenty keys.
std::string sparse_list() {
    std::string sparse = "{";
    for (std::uint64_t k = 1; k <= (std::uint64_t{1} << 19); k *= 2) {
        sparse += "[" + std::to_string(k) + "] = 1,";
    }
    return sparse + "}";
}

// What a text costs follows from its length: the nils that fill a list count as values, the
// JSON bound holds for the whole text while it is built, and what is assigned to another name
// is read without being built. Each text ends within a second of CPU time.
TEST(LuaTableToJson, ATextCostsWhatItBuildsAndNoMore) {
    const std::string kTooLarge =
        "Failed to serialize Lua table to JSON value the Lua table is too large";
    const std::string sparse = sparse_list();
    std::string copies;
    for (int i = 0; i < 320; ++i) copies += sparse + ",";
    std::string discarded;
    for (int i = 0; i < 24'000; ++i) discarded += "t = " + sparse + "\n";
    std::string reassigned;
    for (int i = 0; i < 200; ++i) reassigned += "s = " + sparse + "\n";
    // A control byte takes six bytes of JSON: twelve strings of a mebibyte each are 72 MiB.
    std::string wide = "s = {";
    for (int i = 0; i < 12; ++i) wide += "'" + std::string(1 << 20, '\x01') + "',";
    struct Case {
        std::string name;
        std::string text;
        std::string expected;  // the JSON, or the failure's start
        bool accepted;
    };
    const std::vector<Case> cases = {
        // Every copy of the sparse list fills half a million nils.
        {"the repeated sparse list", "s = {" + copies + "}", kTooLarge, false},
        {"the repeated sparse list, nested", "s = { a = {" + copies + "} }", kTooLarge, false},
        // Only the settings themselves are built.
        {"a long run of discarded assignments", discarded + "s = { Exposure2012 = 0.5 }",
         R"({"Exposure2012":0.5})", true},
        {"a discarded assignment after the settings", "s = { a = 1 } " + discarded, R"({"a":1})",
         true},
        {"a return after the settings", "s = { a = 1 } return " + sparse, R"({"a":1})", true},
        {"the settings assigned again and again", reassigned, kTooLarge, false},
        // Strings of 72 MiB of JSON in all, each within the bound.
        {"many long strings", wide + "}", kTooLarge, false},
    };
    for (const auto& c : cases) {
        const auto before = thread_cpu_time();
        auto value = lua_table_to_json_value(c.text, "s");
        const auto spent = thread_cpu_time() - before;
        EXPECT_LT(spent, kSecond) << c.name;
        if (c.accepted) {
            ASSERT_TRUE(value.ok()) << c.name << ": " << value.error().chain();
            EXPECT_EQ(value->dump(), c.expected) << c.name;
        } else {
            ASSERT_FALSE(value.ok()) << c.name;
            EXPECT_THAT(value.error().message(), ::testing::StartsWith(c.expected)) << c.name;
        }
    }
    // Within the bounds a sparse list is still read as Lua reads it, one copy or the other.
    auto one = lua_table_to_json_value("t = " + sparse + " s = " + sparse, "s");
    ASSERT_TRUE(one.ok()) << one.error().chain();
    EXPECT_EQ(one->size(), std::size_t{1} << 19);
}

}  // namespace
}  // namespace tavo::rurerizivo
