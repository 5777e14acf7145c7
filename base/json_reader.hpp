#pragma once
// The one strict reader of JSON that comes from outside the engine: a service's reply, a
// request body, a file another program or the user can write. It reads one JSON value
// followed only by whitespace, and refuses, before any code walks the value:
//   - a text longer than the caller's byte bound,
//   - nesting deeper than the depth bound (256 levels unless the caller needs more),
//   - an object that names a member twice (unless the caller allows it; the last one wins).
// The syntax is read by base/json_syntax.hpp, which every strict form shares; the value
// is built without recursion, and because its depth is bounded, copying, comparing,
// dumping and destroying it never recurse further than that bound. A leading UTF-8
// byte-order mark is passed over.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_limits.hpp"

namespace tavo::base::json {

// The error texts name the bound that failed:
//   "JSON text too large: {n} bytes, more than the {max} allowed"
//   "JSON nested too deep: more than {max} levels"
//   "duplicate member \"{name}\""
// and a syntax error says what was wrong and where: "trailing comma at line 1 column 16",
// "number out of range at line 2 column 9" (a number beyond a double's range), or "syntax
// error: a NUL byte at offset {n}".
Result<nlohmann::json> read(std::string_view text, const ReadLimits& limits);
Result<nlohmann::ordered_json> read_ordered(std::string_view text, const ReadLimits& limits);

// Reads as read() does, but says a member named twice as the readers of records say it:
// "duplicate field `{name}`" (with the same failure kind). For documents whose readers
// have always named a repeat so, so that their errors keep their words.
Result<nlohmann::json> read_fields(std::string_view text, const ReadLimits& limits);

// Reads as read() does, but hands what the outermost object holds under the members
// `streamed` names to `on_element` as soon as it is read, and keeps none of it: an array's
// elements one at a time (with their index), any other value whole (without one). A list
// of many thousand records is so never held whole as values, only one record at a time.
// Those members are left as empty arrays or nulls in the value returned. Every bound and
// refusal of read() holds over the whole text (depth counts the outer levels, a member
// named twice is refused also inside a handed-out value), and a text that stops reading (a
// syntax error further on) may have handed out values before it fails. An error from
// `on_element` stops the read and is its result.
using ElementSink = std::function<Result<void>(
    std::string_view member, std::optional<std::size_t> index, nlohmann::json&& element)>;
Result<nlohmann::json> read_streaming(std::string_view text, const ReadLimits& limits,
                                      const std::vector<std::string_view>& streamed,
                                      const ElementSink& on_element);

}  // namespace tavo::base::json
