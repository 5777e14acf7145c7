/*
 * Words the errors that strict JSON readers return when a value has the wrong type, value, length
 * or name. The type and value errors first pass the offending JSON value through describe, which
 * names its kind and, for scalars, its content, and then add what was expected. The remaining
 * errors are built straight from the names or the length given. No state is kept between calls.
 */
#include "data/form_errors.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavo::data::form {
namespace {

// A template because the plain and the ordered JSON classes are distinct types; both public
// overloads share this one body, so their wording cannot drift apart.
template <typename J>
std::string describe_value(const J& v) {
    switch (v.type()) {
        case J::value_t::null:
            return "null";
        case J::value_t::boolean:
            return fmt::format("boolean `{}`", v.template get<bool>());
        // Each integer kind is read in its own type: 18446744073709551615 fits only the unsigned
        // one, and -5 only the signed one.
        case J::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.template get<std::uint64_t>());
        case J::value_t::number_integer:
            return fmt::format("integer `{}`", v.template get<std::int64_t>());
        case J::value_t::number_float: {
            // A float always reads as one, even when it has no fraction.
            std::string text = fmt::format("{}", v.template get<double>());
            // 5.0 formats as "5" and becomes "5.0", while 0.5 and 1e+30 stay as they are. The "n"
            // in the set keeps "nan" and "inf" from gaining a fraction.
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case J::value_t::string:
            // dump adds the quotes and escapes. Its default error handler throws on text that is
            // not UTF-8, so the replacing one is needed here.
            return fmt::format("string {}", v.dump(-1, ' ', false, J::error_handler_t::replace));
        case J::value_t::array:
            return "sequence";
        case J::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace

std::string describe(const nlohmann::json& value) { return describe_value(value); }
std::string describe(const nlohmann::ordered_json& value) { return describe_value(value); }

base::Error invalid_type(const nlohmann::json& found, std::string_view expected) {
    return base::Error::format("invalid type: {}, expected {}", describe(found), expected);
}
base::Error invalid_type(const nlohmann::ordered_json& found, std::string_view expected) {
    return base::Error::format("invalid type: {}, expected {}", describe(found), expected);
}

base::Error invalid_value(const nlohmann::json& found, std::string_view expected) {
    return base::Error::format("invalid value: {}, expected {}", describe(found), expected);
}
base::Error invalid_value(const nlohmann::ordered_json& found, std::string_view expected) {
    return base::Error::format("invalid value: {}, expected {}", describe(found), expected);
}

base::Error invalid_length(std::size_t length, std::string_view expected) {
    return base::Error::format("invalid length {}, expected {}", length, expected);
}

base::Error missing_field(std::string_view name) {
    return base::Error::format("missing field `{}`", name);
}

base::Error duplicate_field(std::string_view name) {
    return base::Error::format("duplicate field `{}`", name);
}

base::Error unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0:
            return base::Error::format("unknown variant `{}`, there are no variants", found);
        case 1:
            return base::Error::format("unknown variant `{}`, expected `{}`", found, names[0]);
        case 2:
            return base::Error::format("unknown variant `{}`, expected `{}` or `{}`", found,
                                       names[0], names[1]);
        // Three or more names: the separator goes before each name but the first, so none trails.
        default: {
            std::string list;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) list += ", ";
                list += fmt::format("`{}`", names[i]);
            }
            return base::Error::format("unknown variant `{}`, expected one of {}", found, list);
        }
    }
}

}  // namespace tavo::data::form
