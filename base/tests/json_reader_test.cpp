// The strict reader every outside JSON goes through: each bound refuses its document with
// an error naming that bound, and a document at a bound still reads.

#include "base/json_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "base/tests/json_pieces.hpp"

namespace tavo::base::json {
namespace {

using base::testing::nested;

TEST(JsonReaderTest, EachBoundRefusesWithAnErrorNamingIt) {
    struct Case {
        std::string text;
        ReadLimits limits;
        Fault fault;
        std::string message;
    };
    const Case cases[] = {
        {nested(257), {1 << 20}, Fault::TooDeep, "JSON nested too deep: more than 256 levels"},
        {R"({"a":{"b":[1]}})",
         {1 << 20, 2},
         Fault::TooDeep,
         "JSON nested too deep: more than 2 levels"},
        {R"({"a":1,"b":2,"a":3})", {1 << 20}, Fault::DuplicateMember, "duplicate member \"a\""},
        {R"([{"x":1},{"y":{"x":1,"x":2}}])",
         {1 << 20},
         Fault::DuplicateMember,
         "duplicate member \"x\""},
        {R"({"data":[1,2,3]})",
         {10},
         Fault::TooLarge,
         "JSON text too large: 16 bytes, more than the 10 allowed"},
        {"{\"a\":1} x", {1 << 20}, Fault::Syntax, ""},
        {"", {1 << 20}, Fault::Syntax, ""},
        {"1e999999", {1 << 20}, Fault::Syntax, ""},
        // The JSON library ends its input at a NUL byte; what follows is still read.
        {std::string("{\"a\":1}\0{\"b\":", 13),
         {1 << 20},
         Fault::Syntax,
         "syntax error: a NUL byte at offset 7"},
        {std::string("[\"a\0\"]", 6),
         {1 << 20},
         Fault::Syntax,
         "syntax error: a NUL byte at offset 3"},
    };
    for (const auto& c : cases) {
        const auto read_plain = read(c.text, c.limits);
        const auto read_kept = read_ordered(c.text, c.limits);
        for (const Error* error : {read_plain.ok() ? nullptr : &read_plain.error(),
                                   read_kept.ok() ? nullptr : &read_kept.error()}) {
            ASSERT_NE(error, nullptr) << c.text.substr(0, 40);
            const ReadFailure* failure = find_failure(*error);
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failure->fault, c.fault) << c.text.substr(0, 40);
            if (!c.message.empty()) EXPECT_EQ(error->message(), c.message);
            EXPECT_FALSE(error->message().empty());
        }
        // The record readers' form differs only in the words of a repeat.
        const auto read_as_fields = read_fields(c.text, c.limits);
        ASSERT_FALSE(read_as_fields.ok());
        const ReadFailure* failure = find_failure(read_as_fields.error());
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->fault, c.fault);
        if (c.fault == Fault::DuplicateMember) {
            EXPECT_EQ(read_as_fields.error().message(),
                      fmt::format("duplicate field `{}`", failure->member));
        } else {
            EXPECT_EQ(read_as_fields.error().message(), read_plain.error().message());
        }
    }
}

TEST(JsonReaderTest, ADocumentAtItsBoundsReads) {
    const auto deep = read(nested(256), {1 << 20});
    ASSERT_TRUE(deep.ok()) << deep.error().message();
    const std::string exact = R"({"a":[1,{"b":null}],"c":"d"})";
    const auto fits = read_ordered(exact, {exact.size(), 3});
    ASSERT_TRUE(fits.ok()) << fits.error().message();
    EXPECT_EQ(fits->dump(), exact);  // members in their written order
    const auto repeated = read(R"({"a":1,"a":2})", {1 << 20, 256, false});
    ASSERT_TRUE(repeated.ok());
    EXPECT_EQ((*repeated)["a"], 2);
}

// The value and the tree are read by one parser: a text's syntax fault reads the same in
// both forms, with its place. Where they part is by design: the value passes over a
// leading byte-order mark and has no number beyond a double's range; the tree keeps
// numbers as written.
TEST(JsonReaderTest, TheValueAndTheTreeReadTheSyntaxAlike) {
    struct Case {
        std::string text;
        std::string value_fault;                // empty: the value reads
        std::optional<std::string> tree_fault;  // none: as the value's; empty: the tree reads
    };
    constexpr std::nullopt_t same = std::nullopt;
    const Case cases[] = {
        {"[1,]", "trailing comma at line 1 column 4", same},
        {"{\"a\":1,\n}", "trailing comma at line 2 column 1", same},
        {"[1] x", "trailing characters at line 1 column 5", same},
        {"", "EOF while parsing a value at line 1 column 0", same},
        {"{\"a\":[1,{}", "EOF while parsing a list at line 1 column 10", same},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0",
         same},
        {"[1.\n]", "invalid number at line 2 column 0", same},
        {"[\"\\uD800x\"]", "unexpected end of hex escape at line 1 column 8", same},
        {"{\"a\" 1}", "expected `:` at line 1 column 6", same},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", same},
        {"[tru]", "expected value at line 1 column 2", same},
        {"[\"\xFF\"]", "invalid unicode code point at line 1 column 3", same},
        {"{\"a\":1e400}", "number out of range at line 1 column 10", ""},
        {"[-1e309]", "number out of range at line 1 column 7", ""},
        {"\xEF\xBB\xBF{\"a\":[]}", "", "expected value at line 1 column 1"},
        {" [1e-400, -0, 0.5] ", "", ""},
    };
    for (const auto& c : cases) {
        const std::string tree_fault = c.tree_fault.value_or(c.value_fault);
        const auto plain = read(c.text, {1 << 20});
        const auto kept = read_ordered(c.text, {1 << 20});
        const auto tree = read_tree(c.text, {1 << 20});
        EXPECT_EQ(plain.ok() ? "" : plain.error().message(), c.value_fault) << c.text;
        EXPECT_EQ(kept.ok() ? "" : kept.error().message(), c.value_fault) << c.text;
        EXPECT_EQ(tree.ok() ? "" : tree.error().message(), tree_fault) << c.text;
        if (!plain.ok()) {
            ASSERT_NE(find_failure(plain.error()), nullptr);
            EXPECT_EQ(find_failure(plain.error())->fault, Fault::Syntax);
        }
    }
}

// Numbers read as the JSON library reads them: an integer that fits 64 bits as that
// integer, signed only when negative, any other number as the nearest double; a number
// too small for a double reads as zero.
TEST(JsonReaderTest, NumbersReadAsTheLibraryReadsThem) {
    const std::string text =
        "[0, -0, 7, -7, 18446744073709551615, 18446744073709551616, -9223372036854775808, "
        "-9223372036854775809, 0.1, 1E2, 2.5e-3, -1e-400, 4e-324, 1.7976931348623157e308, "
        "123456789012345678901234567890, 3.14159265358979323846264338327950288]";
    const auto ours = read(text, {1 << 20});
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    const auto library = nlohmann::json::parse(text);
    ASSERT_EQ(ours->size(), library.size());
    for (std::size_t i = 0; i < library.size(); ++i) {
        EXPECT_EQ((*ours)[i].type(), library[i].type()) << i;
        EXPECT_EQ((*ours)[i].dump(), library[i].dump()) << i;
    }
    EXPECT_TRUE((*ours)[4].is_number_unsigned());
    EXPECT_TRUE((*ours)[5].is_number_float());
    EXPECT_TRUE((*ours)[6].is_number_integer() && !(*ours)[6].is_number_unsigned());
}

// Members of wide objects are told apart as well as those of narrow ones, and the
// members of one object never count against another at the same level.
TEST(JsonReaderTest, RepeatsAreFoundInWideObjectsAndOnlyWithinTheirObject) {
    const auto object = [](std::size_t members, std::string tail) {
        std::string s = "{";
        for (std::size_t i = 0; i < members; ++i) s += fmt::format("\"k{}\":{},", i, i);
        if (tail.empty()) s.pop_back();
        return s + tail + "}";
    };
    struct Case {
        std::string text;
        std::string repeated;  // empty: reads
    };
    const Case cases[] = {
        {object(40, R"("k3":[])"), "k3"},
        {object(40, R"("k39":1)"), "k39"},
        {object(15, R"("k0":1)"), "k0"},
        {"[" + object(40, "") + "," + object(40, "") + "]", ""},
        {"{\"a\":" + object(40, "") + ",\"b\":" + object(40, R"("k17":0)") + "}", "k17"},
        {"{\"a\":" + object(40, "") + ",\"k0\":" + object(40, "") + ",\"k0\":1}", "k0"},
        {"[" + object(20, R"("x":)" + object(30, "") + ",\"y\":1") + "]", ""},
    };
    for (const auto& c : cases) {
        const auto plain = read(c.text, {1 << 20});
        const auto kept = read_ordered(c.text, {1 << 20});
        for (const Error* error :
             {plain.ok() ? nullptr : &plain.error(), kept.ok() ? nullptr : &kept.error()}) {
            if (c.repeated.empty()) {
                EXPECT_EQ(error, nullptr) << c.text << ": " << error->message();
                continue;
            }
            ASSERT_NE(error, nullptr) << c.text;
            ASSERT_NE(find_failure(*error), nullptr);
            EXPECT_EQ(find_failure(*error)->fault, Fault::DuplicateMember);
            EXPECT_EQ(find_failure(*error)->member, c.repeated) << c.text;
        }
        if (plain.ok() && kept.ok()) EXPECT_EQ(nlohmann::json(*kept), *plain);
    }
}

// A document far deeper than any bound is refused without the reader recursing: the
// parser keeps its own stack, and nothing is built past the bound.
TEST(JsonReaderTest, AHundredThousandLevelsAreRefusedWithoutRecursing) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string objects = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{\"a\":";
        return s + "1" + std::string(100000, '}');
    }();
    for (const auto& text : {deep, objects}) {
        const auto value = read(text, {text.size()});
        ASSERT_FALSE(value.ok());
        EXPECT_EQ(find_failure(value.error())->fault, Fault::TooDeep);
    }
}

// The streamed read hands out each element of the named top-level arrays, in order and
// with its index, and any other value of a named member whole, each equal to what the
// whole read holds there, and leaves empty arrays and nulls in their place; other members,
// and arrays deeper down, stay in the value. The bounds hold over the whole text.
TEST(JsonReaderTest, AStreamedReadHandsOutTheListedMembersElementByElement) {
    struct Case {
        std::string text;
        std::vector<std::string> handed;  // "member[index] element" in order
        std::string kept;                 // the value returned
    };
    const Case cases[] = {
        {R"({"data":[1,{"a":[2,3]},[4],"x",null],"meta":{"data":[5]},"included":[]})",
         {R"(data[0] 1)", R"(data[1] {"a":[2,3]})", R"(data[2] [4])", R"(data[3] "x")",
          R"(data[4] null)"},
         R"({"data":[],"included":[],"meta":{"data":[5]}})"},
        {R"({"included":[{"b":1}],"data":{"c":[6],"d":{"e":7}}})",
         {R"(included[0] {"b":1})", R"(data {"c":[6],"d":{"e":7}})"},
         R"({"data":null,"included":[]})"},
        {R"({"data":"x","included":null})",
         {R"(data "x")", R"(included null)"},
         R"({"data":null,"included":null})"},
        // Only the outermost object's members are handed out.
        {R"([{"data":[1]}])", {}, R"([{"data":[1]}])"},
        {R"({"other":[1],"o":{"data":2}})", {}, R"({"o":{"data":2},"other":[1]})"},
    };
    const std::vector<std::string_view> streamed{"data", "included"};
    for (const auto& c : cases) {
        std::vector<std::string> handed;
        const auto value =
            read_streaming(c.text, {1 << 20}, streamed,
                           [&](std::string_view member, std::optional<std::size_t> index,
                               nlohmann::json&& element) {
                               handed.push_back(std::string(member) +
                                                (index ? "[" + std::to_string(*index) + "]" : "") +
                                                " " + element.dump());
                               return Result<void>();
                           });
        ASSERT_TRUE(value.ok()) << c.text << ": " << value.error().message();
        EXPECT_EQ(handed, c.handed) << c.text;
        EXPECT_EQ(value->dump(), c.kept) << c.text;
    }

    // Depth counts the levels above a handed-out element; a repeated member inside one is
    // refused; a refusal of the sink stops the read with its error.
    const auto none = [](std::string_view, std::optional<std::size_t>, nlohmann::json&&) {
        return Result<void>();
    };
    const auto deep = read_streaming(R"({"data":[[[1]]]})", {1 << 20, 3}, streamed, none);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(find_failure(deep.error())->fault, Fault::TooDeep);
    ASSERT_TRUE(read_streaming(R"({"data":[[1]]})", {1 << 20, 3}, streamed, none).ok());
    for (const auto* twice :
         {R"({"data":[{"a":1,"a":2}]})", R"({"data":{"a":1,"a":2}})", R"({"data":[],"data":[]})"}) {
        const auto refused = read_streaming(twice, {1 << 20}, streamed, none);
        ASSERT_FALSE(refused.ok()) << twice;
        EXPECT_EQ(find_failure(refused.error())->fault, Fault::DuplicateMember) << twice;
    }
    int seen = 0;
    const auto stopped =
        read_streaming(R"({"data":[1,2,3]})", {1 << 20}, streamed,
                       [&](std::string_view, std::optional<std::size_t>, nlohmann::json&& element) {
                           ++seen;
                           if (element == 2) return Result<void>(Error("no twos"));
                           return Result<void>();
                       });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), "no twos");
    EXPECT_EQ(find_failure(stopped.error()), nullptr);
    EXPECT_EQ(seen, 2);
    const auto cut = read_streaming(R"({"data":[1,2)", {1 << 20}, streamed, none);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(find_failure(cut.error())->fault, Fault::Syntax);
}

}  // namespace
}  // namespace tavo::base::json
