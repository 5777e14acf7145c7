#pragma once
// Number forms of the engine's JSON output, and a writer of compact JSON text whose key
// order and number forms are fixed by the caller (upload documents).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_text.hpp"

namespace tavo::data {

// The most bytes a JSON text column of a catalog is read with: a few names or UUIDs fill
// one, and a foreign catalog's text columns are bounded at this too.
inline constexpr std::size_t kMaxStoredJsonBytes = 16u << 20;

// The shortest decimal text that reads back to the same 32-bit float, never in exponent
// notation: 2.8f -> "2.8", 2.0f -> "2", 6000.0f -> "6000". Not-finite values give "NaN",
// "inf" or "-inf" (callers write null for them instead).
std::string f32_fixed_text(float v);

// A 32-bit float as a JSON number in its shortest single-precision form, with ".0" on an
// integral value: 0.1f -> "0.1", 100.0f -> "100.0", 1e20f -> "1e+20"; "null" when the value
// is not finite.
std::string f32_json_text(float v);

// A 32-bit float widened to double precision, as a JSON value (0.1f is written
// 0.10000000149011612); null when the value is not finite or absent.
nlohmann::json widened(float v);
nlohmann::json widened(const std::optional<float>& v);

// Writes compact JSON text (no spaces, no line breaks), keys in the order written.
class JsonTextWriter {
  public:
    JsonTextWriter& begin_object();
    JsonTextWriter& end_object();
    JsonTextWriter& begin_array();
    JsonTextWriter& end_array();
    JsonTextWriter& key(std::string_view name);

    JsonTextWriter& null();
    JsonTextWriter& string(std::string_view text);
    JsonTextWriter& boolean(bool value);
    JsonTextWriter& integer(std::int64_t value);
    // The shortest single-precision form of f32_json_text.
    JsonTextWriter& f32(float value);
    // An already written JSON value, copied as it is.
    JsonTextWriter& raw(std::string_view json_text);

    // Absent values are written as null.
    JsonTextWriter& string_or_null(const std::optional<std::string>& text);
    JsonTextWriter& boolean_or_null(const std::optional<bool>& value);
    JsonTextWriter& integer_or_null(const std::optional<std::int64_t>& value);
    JsonTextWriter& f32_or_null(const std::optional<float>& value);

    [[nodiscard]] const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void before_value();

    std::string out_;
    std::vector<bool> empty_;  // per open container: nothing written into it yet
    bool after_key_ = false;
};

// Appends `text` as a JSON string literal; bytes that are not valid UTF-8 become U+FFFD.
using base::json::append_json_string;

// How a JSON value of the wrong kind is named in reading errors: "null", "boolean `true`",
// "integer `3`", "floating point `0.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace tavo::data
