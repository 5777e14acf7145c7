#pragma once
// The strict reader for JSON records whose rules a plain JSON object cannot hold: a tree of
// the text as written, members in document order with repeated keys kept (the record's
// reader decides what a repeat means), numbers as their text (the reader decides what
// range and kind a member takes), and where each value ended, so that an error can say
// where reading stopped. Records are read out of it with base/json_record.hpp.
//
// The text must be one JSON value followed only by space, tab, line feed or carriage
// return, its strings valid UTF-8. Refused before any tree is handed out: a text longer
// than the byte bound, nesting deeper than the depth bound. Every syntax error names its
// line and column: "trailing comma at line 1 column 16". The syntax is read by
// base/json_syntax.hpp, as every other strict form of JSON here is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_limits.hpp"
#include "base/json_syntax.hpp"

namespace tavo::base::json {

struct Member;

struct Node {
    enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    // Just past the value's last byte, as an offset and (below) as a place.
    std::uint32_t end = 0;
    std::string text;  // the string's content, or the number as written
    std::vector<Node> items;
    std::vector<Member> members;
    Position end_at;
};

struct Member {
    std::string key;
    Node value;
    // Just past the key's closing quote, as an offset.
    std::uint32_t key_end = 0;
    // Just past the colon after the key.
    Position after_colon;
};

// "{message} at line {line} column {column}".
Error error_at(std::string_view message, Position at);

// The place of byte `offset` of `text`, counted afresh (for an error's place).
Position position_at(std::string_view text, std::size_t offset);

// Reads `text` under `limits` (its max_bytes, never more than 4 GiB, and max_depth;
// repeated members are always kept). A depth fault reads "recursion limit exceeded at ...". Each
// error carries a ReadFailure kind saying which rule the text broke.
Result<Node> read_tree(std::string_view text, const ReadLimits& limits);

// Whether a number's text is written without a fraction or an exponent.
bool is_integer_text(std::string_view number);

// How a value of the wrong kind is named in reading errors: "null", "boolean `true`",
// "integer `3`", "floating point `0.50`", "string \"a\"", "sequence", "map". Numbers are
// shown as written; describe_read shows one with a fraction or an exponent as the double
// it reads as ("floating point `0.5`", "floating point `1000`" for 1e3).
std::string describe(const Node& value);
std::string describe_read(const Node& value);

}  // namespace tavo::base::json
