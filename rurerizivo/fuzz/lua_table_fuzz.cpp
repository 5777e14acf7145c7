// Fuzz target: any bytes as the develop-settings text of a catalog image. The reading ends
// with a value or an error, within its bounds: a value always has a JSON form no larger than
// the JSON bound and holds no more values than the value bound (the nils that fill a list
// included), and no text takes longer than its length allows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rurerizivo/lua_table.hpp"

namespace {

// The values of a JSON value, counted without recursion (the nesting may be deep).
std::size_t count_values(const nlohmann::json& root) {
    std::size_t count = 0;
    std::vector<const nlohmann::json*> pending = {&root};
    while (!pending.empty()) {
        const nlohmann::json* value = pending.back();
        pending.pop_back();
        ++count;
        if (value->is_structured()) {
            for (const auto& child : *value) pending.push_back(&child);
        }
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::rurerizivo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The bounds are the product's scaled down to what a fuzzer's input can reach.
    const LuaTextLimits limits{
        .depth = 200, .text_bytes = 1 << 20, .values = 100'000, .json_bytes = 4 << 20};
    const auto started = std::chrono::steady_clock::now();
    auto value = lua_table_to_json_value(text, "s", limits);
    const auto took = std::chrono::steady_clock::now() - started;
    // Linear in the text: a mebibyte is read in well under this even with the sanitizers on.
    if (took > std::chrono::seconds(2)) std::abort();
    if (!value.ok() && value.error().message().empty()) std::abort();
    if (value.ok()) {
        // Strings were checked as UTF-8, so the strict writer never throws.
        const std::string dumped = value->dump();
        if (dumped.size() > limits.json_bytes) std::abort();
        // The top value itself is not one a table holds.
        if (count_values(*value) > limits.values + 1) std::abort();
    }
    return 0;
}
