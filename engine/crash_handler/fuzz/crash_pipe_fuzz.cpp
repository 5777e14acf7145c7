// Fuzz target: any bytes as what the crash-reporter child reads: a /proc maps text, the
// engine's settings message, and scope changes, one JSON text a line, applied to a scope
// and then to an event as a crash report would be. Every mapping kept names a file, and a
// change that does not fit is refused by an exception the reporter skips, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/crash_handler/client.hpp"
#include "engine/crash_handler/crash_pipe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::crash_handler;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& mapping : parse_maps(text)) {
        if (mapping.path.empty() || mapping.path[0] != '/') std::abort();
    }
    (void)parse_reporter_settings(text);

    Scope scope(4);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto change = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        start = end + 1;
        if (change.is_discarded()) continue;
        try {
            scope.apply(change);
        } catch (const nlohmann::json::exception&) {
        }
    }
    nlohmann::json event = nlohmann::json::object();
    scope.apply_to_event(event);
    if (event.contains("breadcrumbs") && event["breadcrumbs"]["values"].size() > 4) std::abort();
    (void)event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
