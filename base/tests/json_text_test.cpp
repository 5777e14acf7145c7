#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::base::json {
namespace {

// Each literal too large for a double, outside strings, is what the caller answers; every
// other byte stays, strings (escaped quotes included) and numbers a double holds among them.
TEST(ReplaceOverflowingNumbers, OnlyLiteralsBeyondADoubleOutsideStringsChange) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"a": 8554e325, "b": 1e5})", R"({"a": [+8554e325], "b": 1e5})"},
        {R"([-2e400,1e308,-1.5e-400])", R"([[-(-2e400)],1e308,-1.5e-400])"},
        {R"({"t": "1e999", "u": "say \"9e999\" twice"})",
         R"({"t": "1e999", "u": "say \"9e999\" twice"})"},
        {R"({"k\\": 7e777})", R"({"k\\": [+7e777]})"},
        {"", ""},
        {"1e999", "[+1e999]"},
        {R"("unterminated 1e999)", R"("unterminated 1e999)"},
        {"12345678901234567890123", "12345678901234567890123"},
    };
    for (const auto& c : cases) {
        const auto out =
            replace_overflowing_numbers(c.text, [](std::string_view literal, bool negative) {
                return negative ? "[-(" + std::string(literal) + ")]"
                                : "[+" + std::string(literal) + "]";
            });
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

}  // namespace
}  // namespace tavo::base::json
