// Fuzz target: any bytes as the develop-settings text of a catalog image. The reading ends
// with a value or an error, within its bounds, and a value always has a JSON form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rurerizivo/lua_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::rurerizivo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The bounds are the product's scaled down to what a fuzzer's input can reach.
    const LuaTextLimits limits{
        .depth = 200, .text_bytes = 1 << 20, .values = 100'000, .json_bytes = 4 << 20};
    auto value = lua_table_to_json_value(text, "s", limits);
    if (!value.ok() && value.error().message().empty()) std::abort();
    if (value.ok()) {
        // Strings were checked as UTF-8, so the strict writer never throws.
        const std::string dumped = value->dump();
        if (dumped.size() > limits.json_bytes) std::abort();
    }
    return 0;
}
