#include <gtest/gtest.h>

#include "vision-cull/numbers.hpp"

namespace tavo::vision_cull {
namespace {

TEST(ParseInt64, OnlyWholeSignedDecimalsInRange) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"160", 160},
        {"+7", 7},
        {"-12", -12},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"abc", std::nullopt},
        {"--sensor", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_int64(c.text), c.value) << c.text;
}

TEST(IntegerValueOf, NumbersAndDecimalTexts) {
    const PropertyValue integer = std::int64_t{6};
    const PropertyValue real = 6.9;
    const PropertyValue text = std::string("+8");
    const PropertyValue bad_text = std::string("8a");
    const PropertyValue empty = std::string("");
    const PropertyValue list = std::vector<std::int64_t>{1};
    EXPECT_EQ(integer_value_of(&integer), 6);
    EXPECT_EQ(integer_value_of(&real), 6);
    EXPECT_EQ(integer_value_of(&text), 8);
    EXPECT_EQ(integer_value_of(&bad_text), std::nullopt);
    EXPECT_EQ(integer_value_of(&empty), std::nullopt);
    EXPECT_EQ(integer_value_of(&list), std::nullopt);
    EXPECT_EQ(integer_value_of(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tavo::vision_cull
