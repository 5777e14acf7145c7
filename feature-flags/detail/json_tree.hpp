#pragma once
// Flag texts read into base's tree (base/json_tree.hpp), which keeps the members of every
// object in their written order, duplicates included: flag payloads must refuse a key
// given twice, and nlohmann's own tree keeps only the last of two equal keys. Numbers are
// held as written and read as the JSON library would hold them (base::json::number_of).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_tree.hpp"
#include "feature-flags/feature_flag.hpp"

namespace tavo::feature_flags::detail {

using base::json::Node;

Node string_node(std::string s);
Node object_node();

// One JSON document, with leading and trailing white space (space, tab, line feed,
// carriage return) allowed; none when the text is not exactly one JSON value.
std::optional<Node> parse_json_tree(std::string_view text);
// The same, with why a text that is none was refused: the reader's syntax error ("trailing
// characters at line 1 column 9", ...) or "a number is out of range".
base::Result<Node> read_json_tree(std::string_view text);

Node from_nlohmann(const nlohmann::json& value);
// Equal keys collapse to the last one, keys sort in byte order.
nlohmann::json to_nlohmann(const Node& tree);
// Compact JSON text; bytes that are not UTF-8 are replaced rather than refused.
std::string compact_text(const Node& tree);
// How a value is described in a decoding failure: "map", "sequence", "string \"x\"",
// "integer `3`", "floating point `0.5`" (the double it reads as, "1000.0" for 1e3), ...
std::string describe_value(const Node& tree);

// Decodes one flag by the rules of a single value; the error says why the value is not
// a known flag (the caller turns that into Unknown and discards the reason).
base::Result<FeatureFlag> try_decode_flag(const Node& value);
// The list-element rule: a string `s` is first tried as the entry {s: {}}.
FeatureFlag decode_list_element(const Node& value);

}  // namespace tavo::feature_flags::detail
