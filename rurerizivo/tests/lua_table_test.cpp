// Lua table text to JSON: the conversion rules, its failures, and the sandbox a catalog's text
// runs in (nothing reaches files or the process, hostile text ends with an error).

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rurerizivo/lua_table.hpp"

namespace tavo::rurerizivo {
namespace {

using ::testing::HasSubstr;

base::Result<nlohmann::json> evaluate(std::string_view text, std::string_view global = "s") {
    LuaState state;
    return lua_table_to_json_value(state, text, global);
}

TEST(LuaTableToJson, ConvertsValuesByTheirLuaKinds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s = { Exposure2012 = 0.35, Temperature = 5500, Tint = 5.0, Enabled = true }",
         R"({"Enabled":true,"Exposure2012":0.35,"Temperature":5500,"Tint":5.0})"},
        {"s = { ToneCurvePV2012 = { 0, 0, 255, 255 } }", R"({"ToneCurvePV2012":[0,0,255,255]})"},
        {"s = {}", "{}"},
        {"x = 1", "null"},
        {"s = { 1, 2, x = 3 }", "[1,2]"},
        {"s = { x = 0/0, y = 1/0, z = -1/0 }", R"({"x":null,"y":null,"z":null})"},
        {"s = { 1, nil, 3 }", "[1,null,3]"},
        {"s = 'text'", "\"text\""},
        {"s = 'ảnh'", "\"ảnh\""},
        {"s = math.maxinteger", "9223372036854775807"},
        {"s = { b = { c = { 'deep' } }, a = false }", R"({"a":false,"b":{"c":["deep"]}})"},
        // The same table along two branches is converted twice; only a cycle is refused.
        {"local t = { 1 } s = { a = t, b = t }", R"({"a":[1],"b":[1]})"},
        // Metamethods are never consulted.
        {"s = setmetatable({}, { __len = function() return 3 end, __index = function() "
         "return 1 end, __pairs = function() error('ran') end })",
         "{}"},
    };
    for (const auto& [text, json] : cases) {
        auto value = evaluate(text);
        ASSERT_TRUE(value.ok()) << text << ": " << value.error().chain();
        EXPECT_EQ(value->dump(), json) << text;
    }
    auto other = evaluate("prefs = { recent = { '/a.lrcat' } }", "prefs");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->dump(), R"({"recent":["/a.lrcat"]})");
}

TEST(LuaTableToJson, FailuresSayWhichStepFailed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s = { [5] = 1 }",
         "Failed to serialize Lua table to JSON value invalid type: integer `5`, expected a "
         "string"},
        {"s = { [true] = 1 }", "invalid type: boolean `true`, expected a string"},
        {"s = { f = function() end }",
         "Failed to serialize Lua table to JSON value unsupported value type `function`"},
        {"s = { co = coroutine.create(function() end) }", "unsupported value type `thread`"},
        {"s = {} s.me = s", "Failed to serialize Lua table to JSON value recursive table detected"},
        {"s = { a = { b = {} } } s.a.b.c = s.a", "recursive table detected"},
        {"s = '\\xff'",
         "Failed to serialize Lua table to JSON value invalid type: byte array, "
         "expected any valid JSON value"},
        {"s = { ['\\xff'] = 1 }", "invalid type: byte array, expected a string"},
        {"s = {", "Failed to evaluate Lua table: "},
        {"error('no settings')", "Failed to evaluate Lua table: "},
        {"error({})", "Failed to evaluate Lua table: (error object is a table value)"},
    };
    for (const auto& [text, message] : cases) {
        auto value = evaluate(text);
        ASSERT_FALSE(value.ok()) << text;
        EXPECT_THAT(value.error().message(), HasSubstr(message)) << text;
    }
    EXPECT_THAT(evaluate("error('no settings')").error().message(), HasSubstr("no settings"));
}

TEST(LuaSandbox, ReachesNoFileProcessOrModule) {
    for (const char* name : {"io", "os", "package", "debug", "require", "dofile", "loadfile",
                             "print", "string.dump"}) {
        const std::string text = std::string("s = (") + name + " == nil)";
        auto value = evaluate(text);
        ASSERT_TRUE(value.ok()) << name << ": " << value.error().chain();
        EXPECT_EQ(*value, true) << name << " is reachable";
    }
    // Text still builds values with the libraries left open.
    auto built = evaluate(
        "s = { string.format('%03d', 7), table.concat({ 'a', 'b' }, '-'), math.floor(2.5), "
        "utf8.char(233), select('#', 1, 2), load('return 40 + 2')() }");
    ASSERT_TRUE(built.ok()) << built.error().chain();
    EXPECT_EQ(built->dump(), R"(["007","a-b",2,"é",2,42])");
}

TEST(LuaSandbox, RefusesPrecompiledChunks) {
    // A binary chunk starts with the escape byte and "Lua".
    const std::string binary = std::string("\x1bLua\x54\x00", 6) + std::string(64, '\x01');
    auto top = evaluate(binary);
    ASSERT_FALSE(top.ok());
    EXPECT_THAT(top.error().message(), HasSubstr("Failed to evaluate Lua table: "));
    EXPECT_THAT(top.error().message(), HasSubstr("binary chunk"));

    auto nested = evaluate("local f, err = load('\\27Lua' .. string.rep('x', 40)) s = err");
    ASSERT_TRUE(nested.ok()) << nested.error().chain();
    EXPECT_THAT(nested->get<std::string>(), HasSubstr("binary chunk"));
    auto reader = evaluate("s = load(function() return nil end)");
    ASSERT_FALSE(reader.ok());
    EXPECT_THAT(reader.error().message(), HasSubstr("only source text"));
}

TEST(LuaSandbox, RunawayTextEndsWithAnError) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"while true do end", "instruction limit exceeded"},
        {"local co = coroutine.wrap(function() while true do end end) co()",
         "instruction limit exceeded"},
        {"s = string.rep('x', 1 << 30)", "not enough memory"},
        {"local t = {} for i = 1, 1e9 do t[i] = i end", "not enough memory"},
        {"local t = {} for i = 1, 10000 do t = { t } end s = t",
         "the Lua table nests deeper than 100 levels"},
        {"s = " + std::string(10000, '{') + std::string(10000, '}'),
         "Failed to evaluate Lua table"},
        // Lua runs finalizers without the instruction hook, so none may be set.
        {"s = setmetatable({}, { __gc = function() while true do end end })",
         "finalizers are not allowed"},
    };
    for (const auto& [text, message] : cases) {
        auto value = evaluate(text);
        ASSERT_FALSE(value.ok()) << text.substr(0, 60);
        EXPECT_THAT(value.error().message(), HasSubstr(message)) << text.substr(0, 60);
    }
}

TEST(LuaSandbox, OutputIsBoundedWhenOneTableIsReachedAlongManyBranches) {
    LuaState state(LuaState::Limits{.values = 10'000});
    const auto doubling = [](int times) {
        return "local t = { 1 } for i = 1, " + std::to_string(times) + " do t = { t, t } end s = t";
    };
    auto small = lua_table_to_json_value(state, doubling(8), "s");
    ASSERT_TRUE(small.ok()) << small.error().chain();
    LuaState other(LuaState::Limits{.values = 10'000});
    auto huge = lua_table_to_json_value(other, doubling(60), "s");
    ASSERT_FALSE(huge.ok());
    EXPECT_THAT(huge.error().message(), HasSubstr("the Lua table is too large"));
}

TEST(LuaSandbox, AGlobalWithMetamethodsIsReadRaw) {
    auto value = evaluate("setmetatable(_G, { __index = function() while true do end end })");
    ASSERT_TRUE(value.ok()) << value.error().chain();
    EXPECT_TRUE(value->is_null());
}

}  // namespace
}  // namespace tavo::rurerizivo
