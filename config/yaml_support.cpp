/*
 * Decides which YAML scalars count as numbers and words values for decoding errors. yaml_number
 * looks at the node's tag first and only then passes the text to plain_number, which tries the
 * special names, then hexadecimal and octal, then decimal. describe_yaml asks yaml_number before
 * its own boolean test, so its wording follows the same number rules.
 */
#include "config/yaml_support.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace tavo::config {
namespace {

constexpr std::string_view kQuotedTag = "!";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// Unlike std::all_of, an empty text gives false.
bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects digits already checked for the base. A value above 64 bits gives none: sixteen hex
// digits f still fit, a 1 followed by sixteen zeros does not. Above 2^53 the double may be
// rounded.
std::optional<double> radix_number(std::string_view digits, int base) {
    std::uint64_t value = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    return static_cast<double>(value);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_decimal_form(std::string_view s) {
    // The index moves over the text part by part, and the final comparison refuses leftovers: "1."
    // and "-.5e3" pass, while ".", "1e" and "1.2.3" fail.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
        if (int_digits == 0 && frac_digits == 0) return false;
    } else if (int_digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

std::optional<double> plain_number(std::string_view s) {
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
        return std::numeric_limits<double>::infinity();
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF")
        return -std::numeric_limits<double>::infinity();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    // The prefix is lower case and takes no sign: "0x1F" is 31, but "-0x1F" and "0X1F" match
    // neither this nor the decimal form.
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex))
        return radix_number(s.substr(2), 16);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_octal))
        return radix_number(s.substr(2), 8);
    // Must come before from_chars, which would also accept words such as "inf" and "nan" without
    // their dot.
    if (!is_decimal_form(s)) return std::nullopt;
    std::string_view body = s;
    // from_chars takes a minus sign but no plus, so "+5" is parsed as "5".
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large overflows to infinity; too small underflows to zero.
        const bool negative = s.front() == '-';
        const auto e = body.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && body.substr(e + 1).front() == '-';
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    return value;
}

bool is_plain_bool(std::string_view s) {
    return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
           s == "FALSE";
}

}  // namespace

std::string position_text(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) return "";
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::optional<double> yaml_number(const YAML::Node& node) {
    if (!node.IsScalar()) return std::nullopt;
    const std::string& tag = node.Tag();
    // yaml-cpp tags quoted scalars "!" and plain ones "?", so a quoted "5" stops here while a bare
    // 5 goes on.
    if (tag == kQuotedTag) return std::nullopt;
    if (tag.rfind(kStandardTagPrefix, 0) == 0 && tag != kFloatTag && tag != kIntTag)
        return std::nullopt;  // !!str, !!bool, ...: explicitly not a number
    // Plain scalars, numbers tagged as such, and local tags, which only wrap the value.
    return plain_number(node.Scalar());
}

std::string describe_yaml(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            return "unit value";
        case YAML::NodeType::Sequence:
            return "sequence";
        case YAML::NodeType::Map:
            return "map";
        case YAML::NodeType::Scalar:
            break;
    }
    if (auto n = yaml_number(node)) return fmt::format("floating point `{}`", *n);
    // Reached only when the scalar is not a number. The "?" tag marks it as plain, so a bare true
    // is a boolean and a quoted "true" falls through to the string form.
    if (node.Tag() == "?" && is_plain_bool(node.Scalar()))
        return fmt::format("boolean `{}`", node.Scalar());
    return fmt::format("string \"{}\"", node.Scalar());
}

}  // namespace tavo::config
