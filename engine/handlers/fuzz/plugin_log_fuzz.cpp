// Fuzz target: any bytes as the body of the plug-in's log route. The reader ends with a
// record or an error that says what was wrong, and a record it took names one of the five
// levels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/handlers/lightroom_plugin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::handlers;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = read_log_message(text);
    if (!record.ok()) {
        if (record.error().message().empty()) std::abort();
        return 0;
    }
    if (static_cast<int>(record->level) < 0 || record->level > PluginLogLevel::Error) std::abort();
    return 0;
}
