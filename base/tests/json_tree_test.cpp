// The tree reader and the record helper over it: what a text must be to read, which
// bound or rule a refused one broke and where, and how a record is taken out of a tree.

#include "base/json_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_record.hpp"
#include "base/json_syntax.hpp"

namespace tavo::base::json {
namespace {

constexpr ReadLimits kWide{1 << 20, 8};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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
        ASSERT_FALSE(tree.ok()) << c.text;
        EXPECT_EQ(tree.error().message(), c.message) << c.text;
        const ReadFailure* failure = find_failure(tree.error());
        ASSERT_NE(failure, nullptr) << c.text;
        EXPECT_EQ(failure->fault, c.fault) << c.text;
    }
}

// Every event of the syntax reader with its place, as one line of text.
class Events {
  public:
    explicit Events(const Lines& lines) : lines_(lines) {}
    bool on_null(std::size_t end) { return note("null", end); }
    bool on_bool(bool v, std::size_t end) { return note(v ? "true" : "false", end); }
    bool on_number(std::string_view text, bool integer, std::size_t end) {
        return note(std::string(integer ? "int " : "num ") + std::string(text), end);
    }
    bool on_string(std::string& v, std::size_t end) { return note("str " + v, end); }
    bool on_begin_object(std::size_t end) { return note("{", end); }
    bool on_end_object(std::size_t end) { return note("}", end); }
    bool on_begin_array(std::size_t end) { return note("[", end); }
    bool on_end_array(std::size_t end) { return note("]", end); }
    bool on_key(std::string& k, std::size_t end) { return note("key " + k, end); }
    bool on_colon(std::size_t end) { return note(":", end); }
    std::string seen;

  private:
    bool note(const std::string& what, std::size_t end) {
        const Position at = lines_.at(end);
        seen += what + " @" + std::to_string(end) + " " + std::to_string(at.line) + ":" +
                std::to_string(at.column) + "\n";
        return true;
    }
    const Lines& lines_;
};

// A text handed out `piece` bytes at a time.
class Pieces : public TextSource {
  public:
    Pieces(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
    bool more(std::string& buffer) override {
        if (text_.empty()) return false;
        const std::size_t n = std::min(piece_, text_.size());
        buffer.append(text_.substr(0, n));
        text_.remove_prefix(n);
        return true;
    }

  private:
    std::string_view text_;
    std::size_t piece_;
};

std::string read_events(std::string_view text, Pieces* pieces) {
    Lines lines;
    Events events(lines);
    const SyntaxRules rules{4, true};
    std::optional<SyntaxReader<Events>> reader;
    if (pieces != nullptr) {
        reader.emplace(*pieces, rules, events, lines);
    } else {
        reader.emplace(text, rules, events, lines);
    }
    const SyntaxOutcome outcome = reader->run();
    std::string out = events.seen;
    if (outcome == SyntaxOutcome::Refused) {
        const SyntaxFault& f = reader->fault();
        out += "refused: " + std::string(f.message) + " " + std::to_string(f.at.line) + ":" +
               std::to_string(f.at.column);
    }
    return out;
}

// A text read in pieces, however small, gives the events, places and faults of the text
// read whole: tokens, characters and escapes that straddle two pieces included.
TEST(JsonSyntaxTest, ATextReadInPiecesReadsAsTheWholeText) {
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
        const std::string whole = read_events(text, nullptr);
        for (std::size_t piece : {1, 2, 3, 7, 64}) {
            Pieces pieces(text, piece);
            EXPECT_EQ(read_events(text, &pieces), whole) << text << " in pieces of " << piece;
        }
    }
}

TEST(JsonTreeTest, ATreeKeepsTheTextAsWritten) {
    // At each bound the text still reads.
    EXPECT_TRUE(read_tree(nested(8), kWide).ok());
    EXPECT_TRUE(read_tree("[1, 2] ", {7}).ok());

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
    EXPECT_EQ(text.substr(0, tree->members[2].key_end).back(), '"');
    EXPECT_EQ(tree->end, text.size());
    EXPECT_EQ(tree->end_at.line, 3u);
    const Position p = position_at(text, text.size());
    EXPECT_EQ(p.line, tree->end_at.line);
    EXPECT_EQ(p.column, tree->end_at.column);
}

// A tree as text, every place in it included, so that two trees compare as text.
std::string shape(const Node& n) {
    std::string out = std::to_string(static_cast<int>(n.type)) + ":" + n.text +
                      (n.boolean ? "!" : "") + "@" + std::to_string(n.end) + "/" +
                      std::to_string(n.end_at.line) + ":" + std::to_string(n.end_at.column);
    for (const Node& item : n.items) out += " [" + shape(item) + "]";
    for (const Member& m : n.members) {
        out += " {" + m.key + "@" + std::to_string(m.key_end) + "/" +
               std::to_string(m.key_end_at.line) + ":" + std::to_string(m.key_end_at.column) + "/" +
               std::to_string(m.after_colon.line) + ":" + std::to_string(m.after_colon.column) +
               " " + shape(m.value) + "}";
    }
    return out;
}

// Hands out the elements of the outermost object's arrays named `streamed`, and refuses a
// root key or an element as told.
class Streamed : public TreeHooks {
  public:
    std::vector<std::string> streamed;
    std::string refused_key;
    std::size_t refuse_element = SIZE_MAX;
    std::vector<std::string> keys;
    std::vector<std::string> elements;

    Result<void> root_key(const std::string& key, Position key_end) override {
        keys.push_back(key + "@" + std::to_string(key_end.line) + ":" +
                       std::to_string(key_end.column));
        if (key == refused_key) return Error("refused key " + key);
        return ok();
    }
    bool streams(const std::string& key) override {
        return std::find(streamed.begin(), streamed.end(), key) != streamed.end();
    }
    Result<void> element(Node&& value) override {
        if (elements.size() == refuse_element) return Error("refused element");
        elements.push_back(shape(value));
        return ok();
    }
};

// Read in pieces, a tree is the tree of the text read whole; the streamed arrays' elements
// are handed out as they would stand in it, and the arrays stay empty.
TEST(JsonTreeTest, ATreeReadInPiecesHandsOutTheStreamedElements) {
    const std::string text =
        "{\"a\": [1, {\"x\": [2, 3]}, \"s\", [], null],\n \"b\": [[4]], \"c\": {\"a\": [5]},"
        " \"a\": 6}";
    const auto whole = read_tree(text, kWide);
    ASSERT_TRUE(whole.ok());
    for (std::size_t piece : {1, 2, 5, 4096}) {
        Pieces pieces(text, piece);
        Streamed hooks;
        hooks.streamed = {"a"};
        const auto tree = read_tree(pieces, TreeRules{8}, &hooks);
        ASSERT_TRUE(tree.ok()) << tree.error().message();
        std::vector<std::string> items;
        for (const Node& item : whole->members[0].value.items) items.push_back(shape(item));
        EXPECT_EQ(hooks.elements, items) << piece;
        EXPECT_EQ(hooks.keys, (std::vector<std::string>{"a@1:4", "b@2:4", "c@2:16", "a@2:33"}));
        // Only the outermost object's member streams, and only when it is an array.
        Node expected = *whole;
        expected.members[0].value.items.clear();
        EXPECT_EQ(shape(*tree), shape(expected)) << piece;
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
        Pieces pieces(c.text, 3);
        Streamed hooks;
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
    std::optional<std::string> lens;
    bool keep = false;
};

Result<std::string> text_of(const Node& v) {
    if (v.type != Node::Type::String) return Error("not a string");
    return v.text;
}

std::string kind_of(const Node& v) { return v.type == Node::Type::Array ? "sequence" : "other"; }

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
    const RecordRules plain{.name = "struct Shot", .describe = &kind_of};
    RecordRules hyphens = plain;
    hyphens.hyphenated = true;
    RecordRules exact = plain;
    exact.array = ArrayForm::Exact;
    RecordRules up_to = plain;
    up_to.array = ArrayForm::UpTo;
    RecordRules at_colon = plain;
    at_colon.repeat_at = RepeatAt::AfterColon;
    RecordRules at_record = plain;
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
        Shot shot;
        const auto read = read_record(*tree, shot, kShotFields, c.rules);
        ASSERT_EQ(read.ok(), c.read.has_value()) << c.text;
        if (!read.ok()) {
            EXPECT_EQ(read.error().message(), c.message) << c.text;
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
