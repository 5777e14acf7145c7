#pragma once
// The photo editor stores develop settings and its start-up preferences as Lua source text
// assigning a table to a global. This evaluates such text in a Lua 5.4 state that can build
// values and nothing else, and turns the table into a JSON value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::rurerizivo {

// A fresh Lua state for one evaluation. Text from any catalog is outside input, so the state
// offers what a table literal needs and nothing that runs unbounded in C: the base functions
// without dofile, loadfile, load, print or collectgarbage; the string library without dump,
// the pattern functions (find, match, gmatch, gsub) and the binary packing, and with a bounded
// rep; the table library without move, insert, remove and sort; math, utf8 and coroutine; no
// io, os, package or debug. Precompiled chunks are refused, and an instruction budget, a
// memory cap, a bound on one string's length and a processor-time backstop end a text that
// runs away.
class LuaState {
  public:
    struct Limits {
        std::size_t memory_bytes = std::size_t{128} << 20;
        // The editor's own texts are table constructors that take a few thousand instructions
        // (a large develop-settings text with every tool and a long tone curve well under a
        // hundred thousand), so this leaves ample room while ending a loop within
        // milliseconds.
        std::uint64_t instructions = 4'000'000;
        // The longest string the evaluation may build; one the text spells out may be as long
        // as the text.
        std::size_t string_bytes = std::size_t{1} << 20;
        // The most `string.rep` makes in one call.
        std::size_t rep_bytes = std::size_t{64} << 10;
        // Processor time of one evaluation: the editor's texts take well under a millisecond
        // (its largest well under a tenth of this even in a sanitizer build).
        std::chrono::nanoseconds cpu_time = std::chrono::milliseconds(500);
        // How deep a table nesting the JSON conversion follows.
        int table_depth = 100;
        // How many JSON values one conversion may make: a table reached along many branches
        // is converted once per branch, so a small text could otherwise ask for an
        // exponential amount of output.
        std::size_t values = 1'000'000;
    };

    LuaState();
    explicit LuaState(Limits limits);
    LuaState(LuaState&& other) noexcept;
    LuaState& operator=(LuaState&& other) noexcept;
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;
    ~LuaState();

    struct Impl;
    [[nodiscard]] Impl& impl() const { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// Runs `text` as one source chunk in `state`, reads the global `global` (nil when undefined)
// and converts it: nil to null; booleans; integers as integers and finite floats as floats
// (NaN and the infinities to null); UTF-8 strings; a table with a border above zero to the
// array of its values 1..border; any other table to an object with string keys (sorted);
// a null light userdata to null. Failures: "Failed to evaluate Lua table: {}", "Failed to get
// value of the Lua table: {}", "Failed to serialize Lua table to JSON value {}".
base::Result<nlohmann::json> lua_table_to_json_value(LuaState& state, std::string_view text,
                                                     std::string_view global);

}  // namespace tavo::rurerizivo
