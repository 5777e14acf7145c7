/*
 * Turns 32-bit floats into text or JSON numbers and builds compact JSON text piece by piece. Each
 * writer call that adds a key or value first runs before_value(), which decides whether a comma is
 * due from shared state: the stack of open containers and the flag left by key(). Callers must
 * pair every begin with its matching end and give each key one value, because the calls are not
 * checked against each other.
 */
#include "data/json_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavo::data {
namespace {

// `form` counts only when `use_form` is set; the other overload picks the shorter of fixed and
// exponent text, and fixed on a tie. The buffer is large enough for a finite float: even a tiny
// fraction in fixed form stays below 60 characters.
std::string to_chars_text(float v, std::chars_format form, bool use_form) {
    char buf[64];
    const auto r = use_form ? std::to_chars(buf, buf + sizeof buf, v, form)
                            : std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string f32_fixed_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return to_chars_text(v, std::chars_format::fixed, true);
}

std::string f32_json_text(float v) {
    if (!std::isfinite(v)) return "null";
    std::string text = to_chars_text(v, std::chars_format::general, false);
    // A bare integer gets ".0" so that it still reads as a float: 10000.0f gives "10000", then
    // "10000.0". 100000.0f already comes as "1e+05", where an added ".0" would break the number.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

nlohmann::json widened(float v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
}

nlohmann::json widened(const std::optional<float>& v) {
    return v ? widened(*v) : nlohmann::json(nullptr);
}

std::string describe_json_value(const nlohmann::json& v) {
    using json = nlohmann::json;
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        // Kept apart from the signed case because values above the signed 64-bit maximum would not
        // survive a read as int64_t.
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string:
            return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

void JsonTextWriter::before_value() {
    // The comma for this member was already settled when key() ran.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!empty_.empty()) {
        // For {"a":1,"b":2} the first key finds the flag true and writes no comma, the value 1
        // returns early above, and the second key finds the flag false and writes one.
        if (!empty_.back()) out_ += ',';
        empty_.back() = false;
    }
}

JsonTextWriter& JsonTextWriter::begin_object() {
    before_value();
    out_ += '{';
    // Pushed after before_value(), so that the comma belongs to the parent container and the new
    // one starts empty.
    empty_.push_back(true);
    return *this;
}

JsonTextWriter& JsonTextWriter::end_object() {
    out_ += '}';
    empty_.pop_back();
    return *this;
}

JsonTextWriter& JsonTextWriter::begin_array() {
    before_value();
    out_ += '[';
    empty_.push_back(true);
    return *this;
}

JsonTextWriter& JsonTextWriter::end_array() {
    out_ += ']';
    empty_.pop_back();
    return *this;
}

JsonTextWriter& JsonTextWriter::key(std::string_view name) {
    before_value();
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonTextWriter& JsonTextWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonTextWriter& JsonTextWriter::string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
    return *this;
}

JsonTextWriter& JsonTextWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonTextWriter& JsonTextWriter::integer(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

JsonTextWriter& JsonTextWriter::f32(float value) {
    before_value();
    out_ += f32_json_text(value);
    return *this;
}

JsonTextWriter& JsonTextWriter::raw(std::string_view json_text) {
    before_value();
    out_.append(json_text);
    return *this;
}

JsonTextWriter& JsonTextWriter::string_or_null(const std::optional<std::string>& text) {
    return text ? string(std::string_view(*text)) : null();
}

JsonTextWriter& JsonTextWriter::boolean_or_null(const std::optional<bool>& value) {
    return value ? boolean(*value) : null();
}

JsonTextWriter& JsonTextWriter::integer_or_null(const std::optional<std::int64_t>& value) {
    return value ? integer(*value) : null();
}

JsonTextWriter& JsonTextWriter::f32_or_null(const std::optional<float>& value) {
    return value ? f32(*value) : null();
}

}  // namespace tavo::data
