/*
 * Tests a JSON text parser and the typed readers built on it, mostly by exact error text with line
 * and column. Text becomes a tree of Node values, scalar readers turn one node into a number,
 * string or UUID, and Fields splits an object or array into named fields read through those same
 * readers. Columns count from 1, and an error about a value or key usually points at its last
 * byte.
 */
#include "engine/upload/json_fields.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavo::engine::upload::json {
namespace {

// A parse failure is recorded with its message but does not end the test; the caller goes on with
// an empty Node.
Node parse(std::string_view text) {
    auto v = parse_text(text);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? std::move(v).value() : Node{};
}

// The marker "<parsed>" stands for success, so one string comparison covers both accepted and
// refused text.
std::string error_of(std::string_view text) {
    auto v = parse_text(text);
    return v ? std::string("<parsed>") : v.error().message();
}

TEST(JsonFieldsTest, ValuesKeepKindsOrderRepeatsAndPositions) {
    Node v = parse("{\"a\": [1, -2, 2.5, \"x\", true, null, -0, 1e3],\n \"a\": {}}");
    ASSERT_TRUE(v.is_object());
    ASSERT_EQ(v.members.size(), 2u);  // repeated keys are kept for the readers to refuse
    const Node& a = v.members[0].value;
    ASSERT_EQ(a.items.size(), 8u);
    // Numbers are named as the value they read as, not as written.
    const char* const described[] = {
        "integer `1`",    "integer `-2`", "floating point `2.5`", "string \"x\"",
        "boolean `true`", "null",         "integer `0`",          "floating point `1000.0`"};
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        EXPECT_EQ(json::describe(a.items[i]), described[i]) << i;
    }
    auto place = [](Position p) { return fmt::format("{}:{}", p.line, p.column); };
    // A key's position is its closing quote: in `{"a"` that is column 4. The second line starts
    // with a space, which puts its quote at column 4 too.
    EXPECT_EQ(place(v.members[0].key_end_at), "1:4");
    EXPECT_EQ(place(v.members[1].key_end_at), "2:4");
    EXPECT_EQ(place(v.end_at), "2:9");
}

TEST(JsonFieldsTest, TextRules) {
    EXPECT_EQ(error_of("{} \n"), "<parsed>");
    EXPECT_EQ(error_of("{} {}"), "trailing characters at line 1 column 4");
    EXPECT_EQ(error_of("{\"a\": tru}"), "expected value at line 1 column 7");
    // 0xC3 opens a two-byte UTF-8 sequence, but a quote follows it, so the string is refused at
    // that byte.
    EXPECT_EQ(error_of("{\"a\": \"\xC3\"}"), "invalid unicode code point at line 1 column 8");
    // Nesting of 128 is the deepest accepted; the 129th opening bracket is refused where it
    // stands, before any closing bracket is read.
    std::string deep(128, '[');
    deep += std::string(128, ']');
    EXPECT_EQ(error_of(deep), "<parsed>");
    std::string deeper(129, '[');
    deeper += std::string(129, ']');
    EXPECT_EQ(error_of(deeper), "recursion limit exceeded at line 1 column 129");
    // A number no double holds is refused where it ends; one that rounds to zero reads.
    EXPECT_EQ(error_of("[1,\n 1e400]"), "number out of range at line 2 column 6");
    EXPECT_EQ(error_of("[-" + std::string(400, '9') + "]"),
              "number out of range at line 1 column 402");
    EXPECT_EQ(error_of("1e-400"), "<parsed>");
    // A leading UTF-8 byte order mark is skipped.
    EXPECT_EQ(error_of("\xEF\xBB\xBF{}"), "<parsed>");
}

TEST(JsonFieldsTest, ScalarReaders) {
    // The three strings hold either the value as printed or the whole error message, whichever
    // that reader gives for the text.
    struct Case {
        const char* text;
        std::string f32, i32, u32;
    };
    // 2147483648 is one past the largest i32 but fits u32. As f32 it prints as 2147483600, the
    // shortest digits that read back to the same float.
    const Case cases[] = {
        {"3", "3", "3", "3"},
        {"-1", "-1", "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {"3.0", "3", "invalid type: floating point `3.0`, expected i32 at line 1 column 3",
         "invalid type: floating point `3.0`, expected u32 at line 1 column 3"},
        {"2147483648", "2147483600",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 10", "2147483648"},
        {"\"0.5\"", "invalid type: string \"0.5\", expected f32 at line 1 column 5",
         "invalid type: string \"0.5\", expected i32 at line 1 column 5",
         "invalid type: string \"0.5\", expected u32 at line 1 column 5"},
        {"null", "invalid type: null, expected f32 at line 1 column 4",
         "invalid type: null, expected i32 at line 1 column 4",
         "invalid type: null, expected u32 at line 1 column 4"},
    };
    auto show = [](auto r) -> std::string {
        if (!r) return r.error().message();
        return fmt::format("{}", *r);
    };
    for (const Case& c : cases) {
        Node v = parse(c.text);
        EXPECT_EQ(show(read_f32(v)), c.f32) << c.text;
        EXPECT_EQ(show(read_i32(v)), c.i32) << c.text;
        EXPECT_EQ(show(read_u32(v)), c.u32) << c.text;
    }
    // Braces and upper-case digits are accepted on input and dropped on output.
    EXPECT_EQ(read_uuid(parse("\"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}\""))->to_hyphenated(),
              "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(read_uuid(parse("\"nope\"")).error().message().rfind("UUID parsing failed: ", 0), 0u);
    EXPECT_EQ(read_optional(parse("null"), read_string)->has_value(), false);
}

TEST(JsonFieldsTest, FieldsOfObjectsAndArrays) {
    // The static node outlives the call, so whatever the returned Fields refers to in it stays
    // alive. The next call overwrites it, so every result here is used before `of` runs again.
    auto of = [](std::string_view text) {
        static Node keep;
        keep = parse(text);
        return Fields::of(keep, "Pair", {"a", "b"}, Shape::object_or_array);
    };
    auto f = of(R"({"b": 2, "x": [1], "a": 1})");
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->required("a", read_i32), 1);
    EXPECT_EQ(f->others().size(), 1u);
    // Column 12 is the closing quote of the second `a`. Repeats are refused when the fields are
    // split, before any value is read.
    EXPECT_EQ(of(R"({"a": 1, "a": 2})").error().message(),
              "duplicate field `a` at line 1 column 12");
    auto missing = of(R"({"a": 1})");
    EXPECT_EQ(missing->required("b", read_i32).error().message(),
              "missing field `b` at line 1 column 8");
    EXPECT_FALSE(missing->optional("b", read_i32)->has_value());
    // In an array, elements take the names in the order given, so `b` is the second element.
    EXPECT_EQ(*of("[1, 2]")->required("b", read_i32), 2);
    EXPECT_EQ(of("[1]").error().message(),
              "invalid length 1, expected struct Pair with 2 elements at line 1 column 3");
    EXPECT_EQ(of("[1, 2, 3]").error().message(), "trailing characters at line 1 column 8");
    EXPECT_EQ(of("\"x\"").error().message(),
              "invalid type: string \"x\", expected struct Pair at line 1 column 3");
    Node arr = parse("[1, 2]");
    // Without the shape argument an array is refused, even one of the right length.
    EXPECT_EQ(Fields::of(arr, "Pair", {"a", "b"}).error().message(),
              "invalid type: sequence, expected struct Pair at line 1 column 6");
}

TEST(JsonFieldsTest, UnknownVariantListsTheNames) {
    const std::string_view one[] = {"a"};
    const std::string_view two[] = {"a", "b"};
    const std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(unknown_variant("x", one, {}).message(),
              "unknown variant `x`, expected `a` at line 1 column 0");
    EXPECT_EQ(unknown_variant("x", two, {}).message(),
              "unknown variant `x`, expected `a` or `b` at line 1 column 0");
    EXPECT_EQ(unknown_variant("x", three, {}).message(),
              "unknown variant `x`, expected one of `a`, `b`, `c` at line 1 column 0");
}

}  // namespace
}  // namespace tavo::engine::upload::json
