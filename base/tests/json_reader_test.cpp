// The strict reader every outside JSON goes through: each bound refuses its document with
// an error naming that bound, and a document at a bound still reads.

#include "base/json_reader.hpp"

#include <string>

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

}  // namespace
}  // namespace tavo::base::json
