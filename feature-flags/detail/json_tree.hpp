#pragma once
// A JSON document tree that keeps the members of every object in their written order,
// duplicates included. Flag payloads must refuse a key given twice, and nlohmann's own
// tree keeps only the last of two equal keys, so flag texts are parsed into this tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "feature-flags/feature_flag.hpp"

namespace tavo::feature_flags::detail {

struct JsonTree {
    enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    std::int64_t integer = 0;     // negative integers
    std::uint64_t unsigned_ = 0;  // non-negative integers
    double number = 0.0;          // numbers written with a fraction or an exponent
    std::string string;
    std::vector<JsonTree> items;    // array elements, or the values of object members
    std::vector<std::string> keys;  // object member keys, parallel to `items`

    static JsonTree make_string(std::string s);
    static JsonTree make_object();
    bool is_null() const { return type == Type::Null; }
};

// One JSON document, with leading and trailing white space (space, tab, line feed,
// carriage return) allowed; none when the text is not exactly one JSON value.
std::optional<JsonTree> parse_json_tree(std::string_view text);
// The same, with why a text that is none was refused: the reader's syntax error ("trailing
// characters at line 1 column 9", ...) or "a number is out of range".
base::Result<JsonTree> read_json_tree(std::string_view text);

JsonTree from_nlohmann(const nlohmann::json& value);
// Equal keys collapse to the last one, keys sort in byte order.
nlohmann::json to_nlohmann(const JsonTree& tree);
// Compact JSON text; bytes that are not UTF-8 are replaced rather than refused.
std::string compact_text(const JsonTree& tree);
// How a value is described in a decoding failure: "map", "sequence", "string \"x\"", ...
std::string describe(const JsonTree& tree);

// Decodes one flag by the rules of a single value; the error says why the value is not
// a known flag (the caller turns that into Unknown and discards the reason).
base::Result<FeatureFlag> try_decode_flag(const JsonTree& value);
// The list-element rule: a string `s` is first tried as the entry {s: {}}.
FeatureFlag decode_list_element(const JsonTree& value);

}  // namespace tavo::feature_flags::detail
