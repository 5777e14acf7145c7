#pragma once
// The photo editor stores develop settings and its start-up preferences as Lua source text
// assigning a table to a global. This evaluates such text in a Lua 5.4 state that can build
// values and nothing else, and turns the table into a JSON value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::rurerizivo {

// A fresh Lua state for one evaluation. Text from any catalog is outside input, so the state
// has only the base functions that build values (no dofile, loadfile or print; a `load` that
// takes source text only) and the string (without dump), table, math, utf8 and coroutine
// libraries; no io, os, package or debug. Precompiled chunks are refused everywhere, and an
// instruction budget and a memory cap end a text that runs away.
class LuaState {
  public:
    struct Limits {
        std::size_t memory_bytes = std::size_t{128} << 20;
        std::uint64_t instructions = 200'000'000;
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
