#include "rurerizivo/lua_table.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::rurerizivo {
namespace {

using base::Error;
using base::Result;
using nlohmann::json;

// The hook runs once every this many instructions: often enough that the few instructions
// that do work in proportion to a string's length (a concatenation, a comparison) cannot run
// long between two checks.
constexpr int kHookInterval = 1'000;

// The chunk name is only shown in messages, which show its first line up to about 60 bytes;
// a prefix this long shows the same, without copying the whole text into the state.
constexpr std::size_t kChunkNameBytes = 256;

// What one state may spend: its allocator's bytes, its interpreter's instructions, the length
// of one string and the processor time of one evaluation.
struct Budget {
    std::size_t used = 0;
    std::size_t memory_limit = 0;
    std::uint64_t instructions = 0;
    std::uint64_t instruction_limit = 0;
    std::size_t string_limit = 0;
    std::size_t rep_limit = 0;
    std::int64_t cpu_deadline_ns = 0;
    std::int64_t cpu_limit_ns = 0;
};

std::int64_t thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void* allocate(void* user, void* block, std::size_t old_size, std::size_t new_size) {
    auto* budget = static_cast<Budget*>(user);
    // For a new block Lua passes the kind of object in old_size, not a size.
    const std::size_t old_bytes = block != nullptr ? old_size : 0;
    // Every string the text builds is bounded, so that no single operation on one (a
    // comparison, a concatenation, a case change) costs more than a bounded copy.
    if (block == nullptr && old_size == LUA_TSTRING && new_size > budget->string_limit) {
        return nullptr;
    }
    if (new_size == 0) {
        std::free(block);
        budget->used -= old_bytes;
        return nullptr;
    }
    if (new_size > old_bytes && new_size - old_bytes > budget->memory_limit - budget->used) {
        return nullptr;  // Lua raises "not enough memory"
    }
    void* grown = std::realloc(block, new_size);
    if (grown == nullptr) return nullptr;
    budget->used = budget->used - old_bytes + new_size;
    return grown;
}

void count_instructions(lua_State* L, lua_Debug* /*event*/) {
    void* user = nullptr;
    lua_getallocf(L, &user);
    auto* budget = static_cast<Budget*>(user);
    budget->instructions += kHookInterval;
    if (budget->instructions > budget->instruction_limit) {
        luaL_error(L, "instruction limit exceeded");
    }
    // A backstop for what instructions do not measure: a few instructions over strings near
    // the length bound cost far more than ordinary ones.
    if (thread_cpu_ns() > budget->cpu_deadline_ns) luaL_error(L, "time limit exceeded");
}

Budget& budget_of(lua_State* L) {
    void* user = nullptr;
    lua_getallocf(L, &user);
    return *static_cast<Budget*>(user);
}

// `string.rep` with a bound on what it makes: a settings text never repeats anything, and an
// unbounded repeat is the cheapest way to build a huge subject for other operations.
int bounded_rep(lua_State* L) {
    std::size_t length = 0;
    luaL_checklstring(L, 1, &length);
    const lua_Integer count = luaL_checkinteger(L, 2);
    std::size_t separator = 0;
    luaL_optlstring(L, 3, "", &separator);
    if (count > 0) {
        const auto times = static_cast<std::uint64_t>(count);
        const std::uint64_t unit = length + separator;
        const std::size_t limit = budget_of(L).rep_limit;
        // Lua's own loop would run once per copy even when each copy is empty.
        if (unit == 0) {
            lua_pushliteral(L, "");
            return 1;
        }
        if (times > (limit + separator) / unit) {
            return luaL_error(L, "string.rep makes at most %d bytes in this state",
                              static_cast<int>(limit));
        }
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// `setmetatable` that refuses a finalizer: Lua runs __gc with the instruction hook switched
// off, so an endless finalizer could never be stopped.
int set_metatable_without_finalizer(lua_State* L) {
    if (lua_type(L, 2) == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        const int finalizer = lua_rawget(L, 2);
        lua_pop(L, 1);
        if (finalizer != LUA_TNIL) return luaL_error(L, "finalizers are not allowed in this state");
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

void remove_field(lua_State* L, int table, const char* name) {
    lua_pushnil(L);
    lua_setfield(L, table, name);
}

// Opens the libraries that build values and takes away whatever reaches files, the process,
// printing or code, and whatever loops in C where the instruction hook never runs: the
// pattern functions (whose backtracking can take exponential time on one call) and the
// table functions that walk a range or shift elements. Run under lua_pcall, so that a failure
// is an error, not an abort.
int open_sandbox(lua_State* L) {
    luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
    luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
    luaL_requiref(L, LUA_COLIBNAME, luaopen_coroutine, 1);
    lua_settop(L, 0);
    lua_pushglobaltable(L);
    const int globals = lua_gettop(L);
    for (const char* name : {"dofile", "loadfile", "load", "print", "collectgarbage"}) {
        remove_field(L, globals, name);
    }
    lua_getfield(L, globals, "setmetatable");
    lua_pushcclosure(L, set_metatable_without_finalizer, 1);
    lua_setfield(L, globals, "setmetatable");
    lua_getfield(L, globals, LUA_STRLIBNAME);
    const int strings = lua_gettop(L);
    for (const char* name :
         {"dump", "find", "match", "gmatch", "gsub", "pack", "unpack", "packsize"}) {
        remove_field(L, strings, name);
    }
    lua_getfield(L, strings, "rep");
    lua_pushcclosure(L, bounded_rep, 1);
    lua_setfield(L, strings, "rep");
    // Strings' methods come from this table through their metatable, so `("x"):find` is gone
    // as well.
    lua_getfield(L, globals, LUA_TABLIBNAME);
    const int tables = lua_gettop(L);
    for (const char* name : {"move", "insert", "remove", "sort"}) remove_field(L, tables, name);
    lua_settop(L, 0);
    return 0;
}

// Reads a global without metamethods; the name arrives as a light userdata pointing at a
// string_view. Run under lua_pcall: pushing the name allocates.
int read_global(lua_State* L) {
    const auto* name = static_cast<const std::string_view*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushlstring(L, name->data(), name->size());
    lua_rawget(L, -2);
    return 1;
}

// The message of the error object on top of the stack, which it pops. Only a string is read
// as it stands: turning a number into text would allocate.
std::string pop_error_message(lua_State* L) {
    std::string message;
    if (lua_type(L, -1) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        message.assign(text, size);
    } else {
        message = fmt::format("(error object is a {} value)", luaL_typename(L, -1));
    }
    lua_pop(L, 1);
    return message;
}

// How a value that cannot be an object key is described.
std::string describe_key(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNUMBER:
            if (lua_isinteger(L, index))
                return fmt::format("integer `{}`", lua_tointeger(L, index));
            return fmt::format("floating point `{}`", lua_tonumber(L, index));
        case LUA_TBOOLEAN:
            return fmt::format("boolean `{}`", lua_toboolean(L, index) != 0 ? "true" : "false");
        case LUA_TSTRING:
            return "byte array";
        default:
            return lua_typename(L, lua_type(L, index));
    }
}

// The conversion reads the state only through raw, allocation-free calls, so no metamethod
// runs and no Lua error can be raised outside a protected call.
class Converter {
  public:
    Converter(lua_State* L, int depth_limit, std::size_t value_limit)
        : L_(L), depth_limit_(depth_limit), value_limit_(value_limit) {}

    Result<json> convert(int index) {
        if (++converted_ > value_limit_) return Error("the Lua table is too large");
        switch (lua_type(L_, index)) {
            case LUA_TNONE:
            case LUA_TNIL:
                return json(nullptr);
            case LUA_TBOOLEAN:
                return json(lua_toboolean(L_, index) != 0);
            case LUA_TNUMBER: {
                if (lua_isinteger(L_, index)) {
                    return json(static_cast<std::int64_t>(lua_tointeger(L_, index)));
                }
                const double value = lua_tonumber(L_, index);
                return std::isfinite(value) ? json(value) : json(nullptr);
            }
            case LUA_TSTRING: {
                std::size_t size = 0;
                const char* data = lua_tolstring(L_, index, &size);
                std::string text(data, size);
                if (!base::is_valid_utf8(text)) {
                    return Error("invalid type: byte array, expected any valid JSON value");
                }
                return json(std::move(text));
            }
            case LUA_TTABLE:
                return convert_table(index);
            case LUA_TLIGHTUSERDATA:
                if (lua_touserdata(L_, index) == nullptr) return json(nullptr);
                [[fallthrough]];
            default:
                return Error::format("unsupported value type `{}`",
                                     lua_typename(L_, lua_type(L_, index)));
        }
    }

  private:
    Result<json> convert_table(int index) {
        const void* table = lua_topointer(L_, index);
        for (const void* ancestor : ancestors_) {
            if (ancestor == table) return Error("recursive table detected");
        }
        if (static_cast<int>(ancestors_.size()) >= depth_limit_) {
            return Error::format("the Lua table nests deeper than {} levels", depth_limit_);
        }
        if (lua_checkstack(L_, 3) == 0) return Error("the Lua stack is exhausted");
        const int top = lua_gettop(L_);
        ancestors_.push_back(table);
        auto result = fill_table(index);
        ancestors_.pop_back();
        lua_settop(L_, top);
        return result;
    }

    Result<json> fill_table(int index) {
        const auto border = static_cast<std::size_t>(lua_rawlen(L_, index));
        if (border > 0) {
            // An array: the values 1 to the border; other keys are not part of it.
            if (border > value_limit_) return Error("the Lua table is too large");
            json array = json::array();
            for (std::size_t i = 1; i <= border; ++i) {
                lua_rawgeti(L_, index, static_cast<lua_Integer>(i));
                TAVO_TRY(json value, convert(lua_gettop(L_)));
                lua_pop(L_, 1);
                array.push_back(std::move(value));
            }
            return array;
        }
        json object = json::object();
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            const int key = lua_gettop(L_) - 1;
            if (lua_type(L_, key) != LUA_TSTRING) {
                return Error::format("invalid type: {}, expected a string", describe_key(L_, key));
            }
            std::size_t size = 0;
            const char* data = lua_tolstring(L_, key, &size);
            std::string name(data, size);
            if (!base::is_valid_utf8(name)) {
                return Error("invalid type: byte array, expected a string");
            }
            TAVO_TRY(json value, convert(lua_gettop(L_)));
            object[std::move(name)] = std::move(value);
            lua_pop(L_, 1);  // the value; the key stays for lua_next
        }
        return object;
    }

    lua_State* L_;
    int depth_limit_;
    std::size_t value_limit_;
    std::vector<const void*> ancestors_;
    std::size_t converted_ = 0;
};

}  // namespace

struct LuaState::Impl {
    Budget budget;
    lua_State* L = nullptr;
    int table_depth = 100;
    std::size_t values = 0;
    std::string open_error;

    ~Impl() {
        if (L != nullptr) lua_close(L);
    }
};

LuaState::LuaState() : LuaState(Limits{}) {}

LuaState::LuaState(Limits limits) : impl_(std::make_unique<Impl>()) {
    impl_->budget.memory_limit = limits.memory_bytes;
    impl_->budget.instruction_limit = limits.instructions;
    impl_->budget.string_limit = limits.string_bytes;
    impl_->budget.rep_limit = limits.rep_bytes;
    impl_->budget.cpu_limit_ns = limits.cpu_time.count();
    impl_->table_depth = limits.table_depth;
    impl_->values = limits.values;
    impl_->L = lua_newstate(allocate, &impl_->budget);
    if (impl_->L == nullptr) {
        impl_->open_error = "not enough memory";
        return;
    }
    lua_sethook(impl_->L, count_instructions, LUA_MASKCOUNT, kHookInterval);
    lua_pushcfunction(impl_->L, open_sandbox);
    if (lua_pcall(impl_->L, 0, 0, 0) != LUA_OK) impl_->open_error = pop_error_message(impl_->L);
}

LuaState::LuaState(LuaState&& other) noexcept = default;
LuaState& LuaState::operator=(LuaState&& other) noexcept = default;
LuaState::~LuaState() = default;

Result<json> lua_table_to_json_value(LuaState& state, std::string_view text,
                                     std::string_view global) {
    auto& impl = state.impl();
    if (!impl.open_error.empty()) {
        return Error::format("Failed to evaluate Lua table: {}", impl.open_error);
    }
    lua_State* L = impl.L;
    lua_settop(L, 0);
    // Each text gets the whole budget; a string the text spells out may be as long as the text
    // (with room for the string's own header).
    impl.budget.instructions = 0;
    impl.budget.cpu_deadline_ns = thread_cpu_ns() + impl.budget.cpu_limit_ns;
    const std::size_t string_limit = impl.budget.string_limit;
    impl.budget.string_limit = std::max(string_limit, text.size() + 64);
    const std::string name(text.substr(0, kChunkNameBytes));
    const bool loaded = luaL_loadbufferx(L, text.data(), text.size(), name.c_str(), "t") == LUA_OK;
    impl.budget.string_limit = string_limit;
    if (!loaded || lua_pcall(L, 0, 0, 0) != LUA_OK) {
        return Error::format("Failed to evaluate Lua table: {}", pop_error_message(L));
    }
    lua_pushcfunction(L, read_global);
    lua_pushlightuserdata(L, &global);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        return Error::format("Failed to get value of the Lua table: {}", pop_error_message(L));
    }
    Converter converter(L, impl.table_depth, impl.values);
    auto value = converter.convert(lua_gettop(L));
    lua_settop(L, 0);
    if (!value.ok()) {
        return Error::format("Failed to serialize Lua table to JSON value {}",
                             value.error().message());
    }
    return std::move(value).value();
}

}  // namespace tavo::rurerizivo
