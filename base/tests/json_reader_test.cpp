// The strict reader every outside JSON goes through: each bound refuses its document with
// an error naming that bound, and a document at a bound still reads.

#include "base/json_reader.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tavo::base::json {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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
