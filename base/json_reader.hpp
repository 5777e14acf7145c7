#pragma once
// The one strict reader of JSON that comes from outside the engine: a service's reply, a
// request body, a file another program or the user can write. It reads one JSON value
// followed only by whitespace, and refuses, before any code walks the value:
//   - a text longer than the caller's byte bound,
//   - nesting deeper than the depth bound (256 levels unless the caller needs more),
//   - an object that names a member twice (unless the caller allows it; the last one wins).
// The value is built without recursion, and because its depth is bounded, copying,
// comparing, dumping and destroying it never recurse further than that bound.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_limits.hpp"

namespace tavo::base::json {

// The error texts name the bound that failed:
//   "JSON text too large: {n} bytes, more than the {max} allowed"
//   "JSON nested too deep: more than {max} levels"
//   "duplicate member \"{name}\""
// and a syntax error is the parser's own text, which names the position.
Result<nlohmann::json> read(std::string_view text, const ReadLimits& limits);
Result<nlohmann::ordered_json> read_ordered(std::string_view text, const ReadLimits& limits);

}  // namespace tavo::base::json
