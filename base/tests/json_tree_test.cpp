// The tree reader and the record helper over it: what a text must be to read, which
// bound or rule a refused one broke and where, and how a record is taken out of a tree.

#include "base/json_tree.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_record.hpp"
#include "base/json_syntax.hpp"
#include "base/tests/json_pieces.hpp"

namespace tavo::base::json {
namespace {

using base::testing::nested;
using base::testing::Pieces;
using base::testing::StreamedHooks;
using base::testing::syntax_events;
using base::testing::tree_shape;

// The first number bounds the text in bytes, the second the levels of nesting. With eight levels a
// short literal reaches the bound: `nested(8)` reads and `nested(9)` is refused.
constexpr ReadLimits kWide{1 << 20, 8};

TEST(JsonTreeTest, RefusedTextsNameTheirRuleAndPlace) {
    struct Case {
        std::string text;
        ReadLimits limits;
        Fault fault;
        std::string message;
    };
    const Case cases[] = {
        {"[1, 2]", {5}, Fault::TooLarge, "JSON text too large: 6 bytes, more than the 5 allowed"},
        {nested(9), kWide, Fault::TooDeep, "recursion limit exceeded at line 1 column 9"},
        {R"({"a":{"b":[1]}})",
         {1 << 20, 2},
         Fault::TooDeep,
         "recursion limit exceeded at line 1 column 11"},
        {"", kWide, Fault::Syntax, "EOF while parsing a value at line 1 column 0"},
        {" \n ", kWide, Fault::Syntax, "EOF while parsing a value at line 2 column 1"},
        {"[1] x", kWide, Fault::Syntax, "trailing characters at line 1 column 5"},
        {"[1,]", kWide, Fault::Syntax, "trailing comma at line 1 column 4"},
        {"{\"a\":1,\n}", kWide, Fault::Syntax, "trailing comma at line 2 column 1"},
        {"[1 2]", kWide, Fault::Syntax, "expected `,` or `]` at line 1 column 4"},
        {R"({"a" 1})", kWide, Fault::Syntax, "expected `:` at line 1 column 6"},
        {"{a:1}", kWide, Fault::Syntax, "key must be a string at line 1 column 2"},
        {"[nul]", kWide, Fault::Syntax, "expected value at line 1 column 2"},
        {"\xEF\xBB\xBF{}", kWide, Fault::Syntax, "expected value at line 1 column 1"},
        {"-", kWide, Fault::Syntax, "EOF while parsing a value at line 1 column 1"},
        {"01", kWide, Fault::Syntax, "trailing characters at line 1 column 2"},
        {"1.e5", kWide, Fault::Syntax, "invalid number at line 1 column 3"},
        {"1e+", kWide, Fault::Syntax, "invalid number at line 1 column 3"},
        {R"("\q")", kWide, Fault::Syntax, "invalid escape at line 1 column 3"},
        {R"("\u00G0")", kWide, Fault::Syntax, "invalid escape at line 1 column 6"},
        {R"("\uDC00")", kWide, Fault::Syntax,
         "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800")", kWide, Fault::Syntax, "unexpected end of hex escape at line 1 column 7"},
        {R"("\uD800\u0041")", kWide, Fault::Syntax,
         "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"", kWide, Fault::Syntax,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xC3\"", kWide, Fault::Syntax, "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", kWide, Fault::Syntax, "invalid unicode code point at line 1 column 2"},
        {"\"abc", kWide, Fault::Syntax, "EOF while parsing a string at line 1 column 4"},
        {"[1", kWide, Fault::Syntax, "EOF while parsing a list at line 1 column 2"},
        {R"({"a":1)", kWide, Fault::Syntax, "EOF while parsing an object at line 1 column 6"},
    };
    for (const auto& c : cases) {
        const auto tree = read_tree(c.text, c.limits);
        // The asserts here and on `failure` end the test before a value that reads, or an error
        // without a `ReadFailure`, is used as if it had one.
        ASSERT_FALSE(tree.ok()) << c.text;
        EXPECT_EQ(tree.error().message(), c.message) << c.text;
        const ReadFailure* failure = find_failure(tree.error());
        ASSERT_NE(failure, nullptr) << c.text;
        EXPECT_EQ(failure->fault, c.fault) << c.text;
    }
}

// A text read in pieces, however small, gives the events, places and faults of the text
// read whole: tokens, characters and escapes that straddle two pieces included.
TEST(JsonSyntaxTest, ATextReadInPiecesReadsAsTheWholeText) {
    // The texts are read with four levels allowed, so `[[[[1]]]]` reads and `[[[[[1]]]]]` is
    // refused at its fifth bracket. The others put tokens where a piece can end: a long number, CR
    // LF, a byte-order mark, a surrogate pair, a four-byte character, and texts that break off
    // inside a string or a number. The empty text makes the source report its end at the first
    // call.
    const std::string cases[] = {
        "{\"a\": [1, -2.5e3, 12345678901234567890123, true, false, null],\r\n \"b\": {}}",
        "\xEF\xBB\xBF[\"\u00e9\\u00e9\\ud83d\\ude00\xF0\x9F\x98\x80\\n\"]",
        "  \"plain text of some length, longer than any piece\"  \n",
        "[[[[1]]]]",
        "[[[[[1]]]]]",
        "{\"a\":1,}",
        "[1, 2] x",
        "[\"\\ud83d\\u0041\"]",
        "[\"cut",
        "[1.",
        "[-",
        "{\"k\" 1}",
        "[tru]",
        "[\"\xC3\"]",
        "",
    };
    for (const std::string& text : cases) {
        // Piece size 0 reads the text whole and gives the yardstick. The result also holds the
        // events seen before a fault, so a refused text must match in what it handed out first,
        // not just in its message.
        const std::string whole = syntax_events(text, 0, 4);
        // Size 1 cuts every token and character of more than one byte; 2, 3 and 7 move the cuts to
        // other offsets. 64 is longer than most of the texts, which then arrive in one piece.
        for (std::size_t piece : {1, 2, 3, 7, 64}) {
            EXPECT_EQ(syntax_events(text, piece, 4), whole) << text << " in pieces of " << piece;
        }
    }
}

TEST(JsonTreeTest, ATreeKeepsTheTextAsWritten) {
    // At each bound the text still reads.
    EXPECT_TRUE(read_tree(nested(8), kWide).ok());
    // The text is exactly seven bytes, the trailing space included: the size bound counts
    // whitespace too, and a text as long as the bound is still allowed.
    EXPECT_TRUE(read_tree("[1, 2] ", {7}).ok());

    // Each part would change if the tree converted or merged: 1.50 would lose its zero, 1e400 has
    // no finite double, 18446744073709551616 is one past the largest unsigned 64-bit integer, and
    // the second "k" would replace the first.
    const std::string text =
        "{\"n\": [-0, 1.50, 1e400, 18446744073709551616],\n"
        " \"s\": \"\\u00e9\\uD83D\\uDE00\\/\\\"\\b\\f\\n\\r\\t\\u0000\xC3\xA9\",\n"
        " \"k\": true, \"k\": null}";
    const auto tree = read_tree(text, kWide);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    ASSERT_EQ(tree->type, Node::Type::Object);
    ASSERT_EQ(tree->members.size(), 4u);
    const auto& numbers = tree->members[0].value.items;
    ASSERT_EQ(numbers.size(), 4u);
    const std::vector<std::string> written = {"-0", "1.50", "1e400", "18446744073709551616"};
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(numbers[i].type, Node::Type::Number);
        EXPECT_EQ(numbers[i].text, written[i]);
    }
    // Whether a number is an integer goes by its spelling, not its value: -0 counts as one, while
    // 1e400, a whole number in value, does not because of its exponent.
    EXPECT_TRUE(is_integer_text(numbers[0].text));
    EXPECT_FALSE(is_integer_text(numbers[2].text));
    EXPECT_EQ(tree->members[1].value.text, std::string("\xC3\xA9\xF0\x9F\x98\x80/\"\b\f\n\r\t") +
                                               std::string(1, '\0') + "\xC3\xA9");
    // Repeated keys are kept in order; what a repeat means is the record's business.
    EXPECT_EQ(tree->members[2].key, "k");
    EXPECT_EQ(tree->members[3].key, "k");
    EXPECT_EQ(tree->members[3].value.type, Node::Type::Null);
    // Places: just past each value, key and colon.
    EXPECT_EQ(tree->members[0].value.end_at.line, 1u);
    EXPECT_EQ(tree->members[0].value.end_at.column, 45u);
    EXPECT_EQ(tree->members[2].after_colon.line, 3u);
    EXPECT_EQ(tree->members[2].after_colon.column, 5u);
    // `key_end` is a byte offset into the text, one past the closing quote, so the prefix of that
    // length ends in the quote.
    EXPECT_EQ(text.substr(0, tree->members[2].key_end).back(), '"');
    EXPECT_EQ(tree->end, text.size());
    EXPECT_EQ(tree->end_at.line, 3u);
    // `position_at` works the place out from the text alone; it has to agree with the place the
    // reader kept while it read.
    const Position p = position_at(text, text.size());
    EXPECT_EQ(p.line, tree->end_at.line);
    EXPECT_EQ(p.column, tree->end_at.column);
}

// Read in pieces, a tree is the tree of the text read whole; the streamed arrays' elements
// are handed out as they would stand in it, and the arrays stay empty.
TEST(JsonTreeTest, ATreeReadInPiecesHandsOutTheStreamedElements) {
    // The name "a" stands in three places: an outermost array, which is streamed; a member inside
    // "c", too deep to be streamed; and a repeated outermost member holding a number, which stays
    // in the tree.
    const std::string text =
        "{\"a\": [1, {\"x\": [2, 3]}, \"s\", [], null],\n \"b\": [[4]], \"c\": {\"a\": [5]},"
        " \"a\": 6}";
    const auto whole = read_tree(text, kWide);
    ASSERT_TRUE(whole.ok());
    for (std::size_t piece : {1, 2, 5, 4096}) {
        Pieces pieces(text, piece);
        // The hooks gather keys and elements as they go, so each piece size needs a new object; a
        // shared one would still hold the elements of the size before.
        StreamedHooks hooks;
        hooks.streamed = {"a"};
        const auto tree = read_tree(pieces, TreeRules{8}, &hooks);
        ASSERT_TRUE(tree.ok()) << tree.error().message();
        std::vector<std::string> items;
        // `tree_shape` writes offsets, lines and columns, so an element handed out must carry its
        // place in the whole text, not its place in the piece it came from.
        for (const Node& item : whole->members[0].value.items) items.push_back(tree_shape(item));
        EXPECT_EQ(hooks.elements, items) << piece;
        // The hook hears each outermost key, streamed or not, and the repeated "a" again; the "a"
        // inside "c" is not reported.
        EXPECT_EQ(hooks.keys, (std::vector<std::string>{"a@1:4", "b@2:4", "c@2:16", "a@2:33"}));
        // Only the outermost object's member streams, and only when it is an array.
        Node expected = *whole;
        // The array is emptied but its own end place is kept, so the comparison also checks that a
        // streamed array still records where it closed.
        expected.members[0].value.items.clear();
        EXPECT_EQ(tree_shape(*tree), tree_shape(expected)) << piece;
    }
}

TEST(JsonTreeTest, ARuleOrAHookStopsAReadInPieces) {
    struct Case {
        std::string text;
        TreeRules rules;
        std::string refused_key;
        std::size_t refuse_element;
        std::string error;  // empty: the text reads
    };
    // The rules are the depth, then whether a leading byte-order mark is passed over, then whether
    // a number beyond a double is refused. The last one spares 1e-400, which is too small rather
    // than too large, and 300 nines, which a double can hold; 400 nines are refused at their last
    // digit, column 402. `refuse_element` counts from zero over streamed elements: 1 refuses the
    // second element of "a", while 2 is never reached, because "b" is not streamed.
    const Case cases[] = {
        {"[1e400]", {8}, "", SIZE_MAX, ""},
        {"[1,\n 1e400]", {8, false, true}, "", SIZE_MAX, "number out of range at line 2 column 6"},
        {"[-" + std::string(400, '9') + "]",
         {8, false, true},
         "",
         SIZE_MAX,
         "number out of range at line 1 column 402"},
        {"[1e-400, 1e308, " + std::string(300, '9') + "]", {8, false, true}, "", SIZE_MAX, ""},
        {"\xEF\xBB\xBF{}", {8}, "", SIZE_MAX, "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", {8, true}, "", SIZE_MAX, ""},
        {"[[[1]]]", {2}, "", SIZE_MAX, "recursion limit exceeded at line 1 column 3"},
        {"{\"a\": [1, 2], \"b\": [3]}", {8}, "b", SIZE_MAX, "refused key b"},
        {"{\"a\": [1, 2], \"b\": [3]}", {8}, "", 1, "refused element"},
        {"{\"a\": [1, 2], \"b\": [3]}", {8}, "", 2, ""},
        {"{\"a\": [1, 2]", {8}, "", SIZE_MAX, "EOF while parsing an object at line 1 column 12"},
    };
    for (const Case& c : cases) {
        // Pieces of three bytes split 1e400 between two pieces and make the byte-order mark a
        // piece of its own.
        Pieces pieces(c.text, 3);
        StreamedHooks hooks;
        hooks.streamed = {"a"};
        hooks.refused_key = c.refused_key;
        hooks.refuse_element = c.refuse_element;
        const auto tree = read_tree(pieces, c.rules, &hooks);
        EXPECT_EQ(tree.ok() ? std::string() : tree.error().message(), c.error) << c.text;
    }
}

TEST(JsonTreeTest, ValuesAreNamedAsErrorsNameThem) {
    struct Case {
        std::string text;
        std::string as_written;
        std::string as_read;
    };
    // The two forms part only for floating point: `describe` repeats the digits as written,
    // `describe_read` shows the value they stand for, so 0.50 becomes 0.5 and 1e3 becomes 1000.
    // Integers keep their digits in both, even past 64 bits. A string is shown unescaped, with no
    // escape put back before an inner quote.
    const Case cases[] = {
        {"null", "null", "null"},
        {"false", "boolean `false`", "boolean `false`"},
        {"-12", "integer `-12`", "integer `-12`"},
        {"99999999999999999999", "integer `99999999999999999999`",
         "integer `99999999999999999999`"},
        {"0.50", "floating point `0.50`", "floating point `0.5`"},
        {"1e3", "floating point `1e3`", "floating point `1000`"},
        {R"("a\"b")", R"(string "a"b")", R"(string "a"b")"},
        {"[1]", "sequence", "sequence"},
        {"{}", "map", "map"},
    };
    for (const auto& c : cases) {
        const auto tree = read_tree(c.text, kWide);
        ASSERT_TRUE(tree.ok()) << c.text;
        EXPECT_EQ(describe(*tree), c.as_written);
        EXPECT_EQ(describe_read(*tree), c.as_read);
    }
}

// A record with one field of each need, an alias and a key with '_'.
struct Shot {
    std::string name;
    // Empty both when the member is absent and when it is null; the two cannot be told apart
    // afterwards.
    std::optional<std::string> lens;
    bool keep = false;
};

// The type is checked first because a number node also keeps its spelling in `text`: without the
// check `{"name":1}` would read as the name "1". `read_record` passes this error on as it is,
// without adding a place.
Result<std::string> text_of(const Node& v) {
    if (v.type != Node::Type::String) return Error("not a string");
    return v.text;
}

std::string kind_of(const Node& v) { return v.type == Node::Type::Array ? "sequence" : "other"; }

// The order of the entries matters: in the array form the first element is read by the first
// entry, and so on. Faults use the entry's main name, so a "glass" that repeats "lens_name" is
// reported as a duplicate of `lens_name`.
constexpr Field<Shot> kShotFields[] = {
    field<&Shot::name, text_of>("name", Need::Required),
    field<&Shot::lens, nullable<text_of>>("lens_name", Need::Optional, "glass"),
    // A reader may be a lambda as well as a function.
    field<&Shot::keep,
          [](const Node& v) -> Result<bool> {
              if (v.type != Node::Type::Bool) return Error("not a boolean");
              return v.boolean;
          }>("keep"),
};

TEST(JsonRecordTest, FieldsReadByTheTable) {
    struct Case {
        std::string text;
        RecordRules rules;
        std::optional<Shot> read;  // none: refused with `message`
        std::string message;
    };
    // These rules refuse an array in place of the record, ignore unknown members even when
    // repeated, and place a repeat at the end of the repeated value. Each copy below changes one
    // setting.
    const RecordRules plain{.name = "struct Shot", .describe = &kind_of};
    RecordRules hyphens = plain;
    hyphens.hyphenated = true;
    RecordRules exact = plain;
    exact.array = ArrayForm::Exact;
    RecordRules up_to = plain;
    // `UpTo` lets trailing elements be left out, a required field's among them: `[]` leaves the
    // record at its defaults. `Exact` refuses two elements where the table has three. Both refuse
    // a fourth.
    up_to.array = ArrayForm::UpTo;
    RecordRules at_colon = plain;
    at_colon.repeat_at = RepeatAt::AfterColon;
    RecordRules at_record = plain;
    // The same kind of repeat gets a different place by rule: `AfterColon` gives the colon after
    // the repeated key, `Record` the closing brace of the whole object, column 23 in the case
    // below.
    at_record.repeat_at = RepeatAt::Record;

    const Case cases[] = {
        {R"({"name":"a","x":{"y":[1]},"x":2})", plain, Shot{"a", {}, false}, ""},
        {R"({"keep":true,"name":"a","lens_name":null})", plain, Shot{"a", {}, true}, ""},
        {R"({"name":"a","glass":"35mm"})", plain, Shot{"a", "35mm", false}, ""},
        {R"({"name":"a","lens-name":"35mm"})", plain, Shot{"a", {}, false}, ""},
        {R"({"name":"a","lens-name":"35mm"})", hyphens, Shot{"a", "35mm", false}, ""},
        {R"({"name":"a","lens_name":"x","glass":"y"})", plain, std::nullopt,
         "duplicate field `lens_name` at line 1 column 39"},
        {"{\"name\":\"a\",\n\"name\": \"b\"}", at_colon, std::nullopt,
         "duplicate field `name` at line 2 column 7"},
        {R"({"name":"a","name":"b"})", at_record, std::nullopt,
         "duplicate field `name` at line 1 column 23"},
        {R"({"keep":true})", plain, std::nullopt, "missing field `name` at line 1 column 13"},
        {R"({"name":1})", plain, std::nullopt, "not a string"},
        {R"(["a",null,true])", exact, Shot{"a", {}, true}, ""},
        {R"(["a",null])", exact, std::nullopt,
         "invalid length 2, expected struct Shot with 3 elements at line 1 column 10"},
        {R"(["a"])", up_to, Shot{"a", {}, false}, ""},
        {R"([])", up_to, Shot{}, ""},
        {R"(["a",null,true,1])", up_to, std::nullopt,
         "invalid length 4, expected struct Shot with 3 elements at line 1 column 17"},
        {R"(["a"])", plain, std::nullopt,
         "invalid type: sequence, expected struct Shot at line 1 column 5"},
        {R"("a")", exact, std::nullopt,
         "invalid type: other, expected struct Shot at line 1 column 3"},
    };
    for (const auto& c : cases) {
        const auto tree = read_tree(c.text, kWide);
        ASSERT_TRUE(tree.ok()) << c.text;
        // Made anew for each case, so a field the text leaves out is compared with its default and
        // not with a value from the case before.
        Shot shot;
        const auto read = read_record(*tree, shot, kShotFields, c.rules);
        ASSERT_EQ(read.ok(), c.read.has_value()) << c.text;
        if (!read.ok()) {
            EXPECT_EQ(read.error().message(), c.message) << c.text;
            // A refused case holds no expected `Shot`, so the comparisons below, which look inside
            // it, must be skipped.
            continue;
        }
        EXPECT_EQ(shot.name, c.read->name) << c.text;
        EXPECT_EQ(shot.lens, c.read->lens) << c.text;
        EXPECT_EQ(shot.keep, c.read->keep) << c.text;
    }
}

TEST(JsonRecordTest, FaultsAreMadeByTheCallersBlame) {
    const auto tree = read_tree(R"({"keep":false})", kWide);
    ASSERT_TRUE(tree.ok());
    Shot shot;
    const auto read = read_record(
        *tree, shot, kShotFields, {"struct Shot"},
        [](std::string_view message, Position) { return Error(std::string(message) + "!"); });
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "missing field `name`!");
}

}  // namespace
}  // namespace tavo::base::json
