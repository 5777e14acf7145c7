#pragma once
// The photo editor stores develop settings and its start-up preferences as Lua source text
// assigning a table literal to a global. That text comes from catalogs and preference files
// anyone may have written, so it is read as data by a parser of the table-literal grammar it
// is written in, never run: nothing in it can call, loop or reach anything.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::rurerizivo {

// What one text may cost. The editor's own texts are a few kilobytes (its largest, with every
// tool, long tone curves and many local corrections, well under a megabyte) and nest a few
// levels, so these leave ample room while keeping one text's time and memory small.
struct LuaTextLimits {
    int depth = 200;                                 // table nesting
    std::size_t text_bytes = std::size_t{16} << 20;  // the text itself
    std::size_t values = 1'000'000;                  // the values the text spells out
    std::size_t json_bytes = std::size_t{64} << 20;  // the JSON form of the result
};

// Reads `text` as a chunk of assignments `name = value` (optionally ending in `return value`)
// whose values are literals: nil, booleans, numbers (integer, decimal, exponent, hex; negative
// by a leading minus), strings in both quote forms with Lua's escapes or in long brackets, and
// table constructors with list items and `key =`, `[expression] =` items, built as Lua builds
// them. The value is that of the last assignment to `global`, else the returned value, else
// null. It is converted as Lua values are: nil to null; booleans; integers as integers and
// floats as floats (the infinities to null); UTF-8 strings; a table whose border (Lua's length
// without metamethods) is above zero to the array of its values 1..border; any other table to
// an object with string keys (sorted).
//
// Failures: a text outside the grammar or past a bound of `limits` fails with "Failed to
// evaluate Lua table: {}"; a value that has no JSON form, or a result past the JSON bound,
// with "Failed to serialize Lua table to JSON value {}".
base::Result<nlohmann::json> lua_table_to_json_value(std::string_view text, std::string_view global,
                                                     const LuaTextLimits& limits = {});

// Empties `value` from its leaves up, so that it is then freed without allocating. The JSON
// library's destructor allocates a stack to flatten what it frees, and a destructor that
// cannot allocate ends the process; where memory may have run out (a SQLite function, a
// failure's unwinding) a value read from a stranger's text is released with this first. It
// recurses as deep as `value` nests, which for a result of lua_table_to_json_value is within
// the depth bound it was read with.
void release_json(nlohmann::json& value) noexcept;

// Releases a result of lua_table_to_json_value (release_json) when the scope ends, however it
// ends; what was moved out of it by then is the new holder's to release.
class ReleaseAtScopeEnd {
  public:
    explicit ReleaseAtScopeEnd(base::Result<nlohmann::json>& value) : value_(value) {}
    ReleaseAtScopeEnd(const ReleaseAtScopeEnd&) = delete;
    ReleaseAtScopeEnd& operator=(const ReleaseAtScopeEnd&) = delete;
    ~ReleaseAtScopeEnd() {
        if (value_.ok()) release_json(*value_);
    }

  private:
    base::Result<nlohmann::json>& value_;
};

}  // namespace tavo::rurerizivo
