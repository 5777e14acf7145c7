// Fuzz target: any bytes as the usage queue file. Reading ends with a queue (empty when the
// file is damaged); a queue that reads is written back and reads again the same, and every
// batch's upload body stays valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/services/usage_telemetry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto queue = tavo::desktop::parse_usage_queue(text);
    std::string written = "[";
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const std::string body = tavo::desktop::usage_batch_body(queue[i]);
        if (!nlohmann::json::accept(body)) std::abort();
        auto object = nlohmann::ordered_json::parse(body);
        object["attempted"] = queue[i].attempted;
        if (i > 0) written += ",";
        written += object.dump();
    }
    written += "]";
    if (tavo::desktop::parse_usage_queue(written) != queue) std::abort();
    return 0;
}
