// The state-file reader: what each kind of top-level value takes, and where each fault is
// placed (at the last byte read when it was found: a bracket, a key's closing quote, a
// value's last byte, or the byte after a number, which shows that the number ended).

#include "desktop/core/strict_json.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavo::desktop {
namespace {

// Refuses a record whose `stars` is 1 and an array form of other than two elements.
std::optional<std::string> check(const nlohmann::json& record) {
    if (record.is_array()) {
        if (record.size() != 2) return std::string("short");
        return std::nullopt;
    }
    if (const auto it = record.find("stars"); it != record.end() && *it == 1)
        return std::string("bad stars");
    return std::nullopt;
}

TEST(StrictJsonTest, FaultsAreNamedWhereTheyWereRead) {
    struct Case {
        JsonTopLevel top;
        std::string text;
        std::string fault;  // empty: reads
    };
    using enum JsonTopLevel;
    const std::string deep = "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}";
    const Case cases[] = {
        {Record, R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        {Record, R"([1])", "invalid type: sequence, expected a record at line 1 column 1"},
        {Object, R"({"p":7})", "invalid type: integer `7`, expected a record at line 1 column 7"},
        {Object, R"({"p":{"a":[1,{"b":1,"b":2}]}})", "duplicate field `b` at line 1 column 23"},
        {Object, R"({"p":{"stars":1}})", "bad stars at line 1 column 16"},
        {Object, R"({"p":[1]})", "invalid type: sequence, expected a record at line 1 column 6"},
        {Object, R"("x")",
         "invalid type: string \"x\", expected a map of records at line 1 column 3"},
        {Array, "\n  3",
         "invalid type: integer `3`, expected a sequence of records at line 2 column 3"},
        {Array, "[{}, true]", "invalid type: boolean `true`, expected a record at line 1 column 9"},
        {ObjectOfRecordsOrArrays, R"({"p":[1,2,3]})", "short at line 1 column 12"},
        {ObjectOfRecordsOrArrays, R"({"p":[1,2],"q":{}})", ""},
        // Syntax, bounds and numbers are base's reader's.
        {Object, R"({"p":{}} x)", "trailing characters at line 1 column 10"},
        {Object, "{\"p\":{\n", "EOF while parsing an object at line 2 column 0"},
        {Object, R"({"p":{"n":1e999}})", "number out of range at line 1 column 16"},
        {Record, deep, "recursion limit exceeded at line 1 column 261"},
        {Record, "\xEF\xBB\xBF{\"a\":\"\\u00e9\"}", ""},
    };
    for (const auto& c : cases) {
        const auto read = parse_state_json(c.text, c.top, check);
        EXPECT_EQ(read.ok() ? "" : read.error().message(), c.fault) << c.text;
    }

    // The top-level object keeps the later of two records of one id.
    const auto later = parse_state_json(R"({"p":{"stars":2},"p":{"stars":3,"x":[1.5]}})",
                                        JsonTopLevel::Object, check);
    ASSERT_TRUE(later.ok()) << later.error().message();
    EXPECT_EQ(later->dump(), R"({"p":{"stars":3,"x":[1.5]}})");
}

}  // namespace
}  // namespace tavo::desktop
