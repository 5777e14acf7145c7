// Lua table text to JSON: the conversion rules, its failures, and the sandbox a catalog's text
// runs in (nothing reaches files or the process, hostile text ends with an error).

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
    for (const char* name : {"io",
                             "os",
                             "package",
                             "debug",
                             "require",
                             "dofile",
                             "loadfile",
                             "load",
                             "print",
                             "collectgarbage",
                             "string.dump",
                             "string.find",
                             "string.match",
                             "string.gmatch",
                             "string.gsub",
                             "string.pack",
                             "string.unpack",
                             "table.move",
                             "table.insert",
                             "table.remove",
                             "table.sort",
                             "('').find",
                             "('').gsub"}) {
        const std::string text = std::string("s = (") + name + " == nil)";
        auto value = evaluate(text);
        ASSERT_TRUE(value.ok()) << name << ": " << value.error().chain();
        EXPECT_EQ(*value, true) << name << " is reachable";
    }
    // Text still builds values with the libraries left open.
    auto built = evaluate(
        "s = { string.format('%03d', 7), table.concat({ 'a', 'b' }, '-'), math.floor(2.5), "
        "utf8.char(233), select('#', 1, 2), tonumber('42'), string.rep('ab', 2, ','), "
        "('Mono'):lower() }");
    ASSERT_TRUE(built.ok()) << built.error().chain();
    EXPECT_EQ(built->dump(), R"(["007","a-b",2,"é",2,42,"ab,ab","mono"])");
}

TEST(LuaSandbox, RefusesPrecompiledChunks) {
    // A binary chunk starts with the escape byte and "Lua".
    const std::string binary = std::string("\x1bLua\x54\x00", 6) + std::string(64, '\x01');
    auto top = evaluate(binary);
    ASSERT_FALSE(top.ok());
    EXPECT_THAT(top.error().message(), HasSubstr("Failed to evaluate Lua table: "));
    EXPECT_THAT(top.error().message(), HasSubstr("binary chunk"));

    // Nor can the text load one: it has no way to load any chunk.
    auto nested = evaluate("local f = load('\\27Lua' .. string.rep('x', 40)) s = f");
    ASSERT_FALSE(nested.ok());
    EXPECT_THAT(nested.error().message(), HasSubstr("global 'load'"));
}

TEST(LuaSandbox, RunawayTextEndsWithAnError) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"while true do end", "instruction limit exceeded"},
        {"local co = coroutine.wrap(function() while true do end end) co()",
         "instruction limit exceeded"},
        {"s = string.rep('x', 1 << 30)", "string.rep makes at most 65536 bytes"},
        {"local s = 'x' for i = 1, 40 do s = s .. s end", "not enough memory"},
        {"local s = string.rep('x', 65536) s = s .. s .. s .. s .. s .. s .. s .. s .. s .. s "
         "local t = {} for i = 1, 1e9 do t[i] = s .. i end",
         "not enough memory"},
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

// Evaluates `text` on a thread of its own and waits at most `bound` for it: a text that hangs
// fails the case instead of the whole run. A thread still running is left behind, holding
// its own state.
std::optional<base::Result<nlohmann::json>> evaluate_within(const std::string& text,
                                                            std::chrono::seconds bound) {
    auto task = std::make_shared<std::packaged_task<base::Result<nlohmann::json>()>>(
        [text] { return evaluate(text); });
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// The texts a catalog nobody here wrote may hold: each pattern function on a subject that
// backtracks for ever, and each form of loop, ends with an error well before the bound
// (which only guards against hanging, under the slowest sanitizer build).
TEST(LuaSandbox, HostileTextsEndWithAnError) {
    const std::string backtracking = "string.rep('a', 3000), string.rep('a-', 40) .. 'b'";
    // A loop ends on its instruction budget, or on the processor-time backstop where its
    // instructions are dear (a sanitizer build on a loaded machine).
    const std::string kSpent = "limit exceeded";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s = { x = string.find(" + backtracking + ") }", "field 'find'"},
        {"s = { x = string.match(" + backtracking + ") }", "field 'match'"},
        {"for x in string.gmatch(" + backtracking + ") do end", "field 'gmatch'"},
        {"s = { x = string.gsub(" + backtracking + ", '') }", "field 'gsub'"},
        {"local a = string.rep('a', 3000) s = a:find(string.rep('a-', 40) .. 'b')",
         "method 'find'"},
        {"s = string.rep(string.rep('a', 60000), 60000)", "string.rep makes at most"},
        {"local t = {} for i = 1, 100 do t[i] = string.rep('x', 60000) end "
         "s = table.concat(t, '', 1, 100)",
         "not enough memory"},
        {"while true do end", kSpent},
        {"repeat local x = 1 until false", kSpent},
        {"for i = 1, math.maxinteger do end", kSpent},
        {"for i = 1, math.huge do end", kSpent},
        {"local t = setmetatable({}, { __index = function(t, k) return k end }) "
         "for k, v in next, { 1 } do while true do local x = t[1] end end",
         kSpent},
        {"::top:: goto top", kSpent},
        {"local function f() return f() end f()", kSpent},
        {"local function f(n) if n > 0 then f(n - 1) f(n - 1) end end f(60)", kSpent},
        {"local co = coroutine.wrap(function() while true do coroutine.yield() end end) "
         "while true do co() end",
         kSpent},
        {"local t = setmetatable({}, { __lt = function() while true do end end }) s = t < t",
         kSpent},
        {"s = tostring(setmetatable({}, { __tostring = function() while true do end end }))",
         kSpent},
        {"s = string.format('%s', setmetatable({}, { __tostring = function() while true do "
         "end end }))",
         kSpent},
        // Each comparison of two long strings of one length reads both, inside one
        // instruction.
        {"local a = string.rep('a', 65536) local b = a:sub(1, 65535) .. 'b' "
         "a = a .. a .. a .. a .. a .. a .. a .. a b = b .. b .. b .. b .. b .. b .. b .. b "
         "while true do local x = a == b end",
         "limit exceeded"},
    };
    for (const auto& [text, message] : cases) {
        auto value = evaluate_within(text, std::chrono::seconds(10));
        ASSERT_TRUE(value.has_value()) << "still running after 10 s: " << text;
        ASSERT_FALSE(value->ok()) << text;
        EXPECT_THAT(value->error().message(), HasSubstr("Failed to evaluate Lua table: ")) << text;
        EXPECT_THAT(value->error().message(), HasSubstr(message)) << text;
    }
    // Repeating nothing makes nothing, however many times.
    auto empty = evaluate_within("s = string.rep('', math.maxinteger)", std::chrono::seconds(10));
    ASSERT_TRUE(empty.has_value()) << "repeating an empty string is still running after 10 s";
    ASSERT_TRUE(empty->ok()) << empty->error().chain();
    EXPECT_EQ(**empty, "");
}

// A develop-settings text the size of the editor's largest (every tool set, a point curve
// per channel, many local corrections) is built from a small part of the budget.
TEST(LuaSandbox, TheEditorsLargestTextsFitWellWithinTheBudget) {
    std::string text = "s = {\n";
    for (int i = 0; i < 400; ++i)
        text += "\tSetting" + std::to_string(i) + " = " + std::to_string(i) + ".25,\n";
    for (const char* curve :
         {"ToneCurvePV2012", "ToneCurvePV2012Red", "ToneCurvePV2012Green", "ToneCurvePV2012Blue"}) {
        text += std::string("\t") + curve + " = {\n";
        for (int i = 0; i < 256; ++i)
            text += "\t\t" + std::to_string(i) + ", " + std::to_string(255 - i) + ",\n";
        text += "\t},\n";
    }
    text += "\tMaskGroupBasedCorrections = {\n";
    for (int i = 0; i < 100; ++i) {
        text +=
            "\t\t{ What = \"Correction\", CorrectionAmount = 1, LocalExposure2012 = 0.1, "
            "CorrectionMasks = { { What = \"Mask/Image\", MaskName = \"Subject " +
            std::to_string(i) +
            "\", MaskSubType = 1, Dabs = { \"d 0.1 0.2\", \"d 0.3 0.4\" } } } },\n";
    }
    text += "\t},\n\tConvertToGrayscale = false,\n\tProcessVersion = \"15.4\",\n}\n";
    LuaState state(LuaState::Limits{.instructions = 100'000});
    auto value = lua_table_to_json_value(state, text, "s");
    ASSERT_TRUE(value.ok()) << value.error().chain();
    EXPECT_EQ(value->size(), 407U);
    EXPECT_EQ((*value)["ToneCurvePV2012Blue"].size(), 512U);
    // A string the text spells out may be longer than any the text could build.
    const std::string long_literal = "s = '" + std::string(std::size_t{3} << 20, 'x') + "'";
    auto literal = evaluate(long_literal);
    ASSERT_TRUE(literal.ok()) << literal.error().chain();
    EXPECT_EQ(literal->get<std::string>().size(), std::size_t{3} << 20);
    // The same state evaluates the next text with a whole budget of its own.
    auto next = lua_table_to_json_value(state, text, "s");
    ASSERT_TRUE(next.ok()) << next.error().chain();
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
