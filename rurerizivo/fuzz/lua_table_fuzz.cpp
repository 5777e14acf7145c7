// Fuzz target: any bytes as the develop-settings text of a catalog image. The evaluation ends
// with a value or an error, within its instruction and memory budget, and never leaves the
// sandbox.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rurerizivo/lua_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::rurerizivo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The budgets are the product's scaled down, so that a text that spends a whole budget (a
    // table shared along every branch of a deep nesting reaches the value limit) still ends
    // well within the fuzzer's time for one input in an instrumented build.
    LuaState state(LuaState::Limits{.memory_bytes = std::size_t{16} << 20,
                                    .instructions = 2'000'000,
                                    .cpu_time = std::chrono::milliseconds(250),
                                    .table_depth = 100,
                                    .values = 100'000});
    auto value = lua_table_to_json_value(state, text, "s");
    if (!value.ok() && value.error().message().empty()) std::abort();
    if (value.ok()) (void)value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
