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
//
// A text too large to hold whole (a document inflated as it is read) is read from a
// TextSource, and its outermost object may hand the elements of a long array out one by
// one as they close (TreeHooks), so that only one of them is ever held as a tree.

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

    [[nodiscard]] bool is_null() const { return type == Type::Null; }
    [[nodiscard]] bool is_object() const { return type == Type::Object; }
    [[nodiscard]] bool is_array() const { return type == Type::Array; }
};

struct Member {
    std::string key;
    Node value;
    // Just past the key's closing quote, as an offset and as a place.
    std::uint32_t key_end = 0;
    Position key_end_at;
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

// What a reader of a large text may do while its tree is built. Each error stops the read
// and is its result.
class TreeHooks {
  public:
    virtual ~TreeHooks() = default;
    // Each key of the outermost object, before its value is read.
    virtual Result<void> root_key(const std::string& key, Position key_end);
    // Whether the array that is the value of the outermost object's member `key` hands its
    // elements to `element` as each is read; the array then stays empty in the tree.
    virtual bool streams(const std::string& key);
    virtual Result<void> element(Node&& value);
};

struct TreeRules {
    std::size_t max_depth = kDefaultMaxDepth;
    // A leading UTF-8 byte-order mark is passed over instead of refused.
    bool skip_byte_order_mark = false;
    // A number beyond a double's range is refused as it is read: "number out of range at
    // ...", just past the number.
    bool refuse_out_of_range = false;
};

// Reads the text `source` gives in pieces under `rules`, with `hooks` (none when null).
// Offsets and places count from the start of the whole text, in 32 bits: the caller bounds
// the text below 4 GiB. A failure of the source is the source's to tell: the reader sees
// the end of the text.
Result<Node> read_tree(TextSource& source, const TreeRules& rules, TreeHooks* hooks = nullptr);

// A number node's value, as the JSON library would hold it (see NumberValue).
NumberValue number_of(const Node& number);

// Whether a number's text is written without a fraction or an exponent.
bool is_integer_text(std::string_view number);

// How a value of the wrong kind is named in reading errors: "null", "boolean `true`",
// "integer `3`", "floating point `0.50`", "string \"a\"", "sequence", "map". Numbers are
// shown as written; describe_read shows one with a fraction or an exponent as the double
// it reads as ("floating point `0.5`", "floating point `1000`" for 1e3).
std::string describe(const Node& value);
std::string describe_read(const Node& value);

}  // namespace tavo::base::json
