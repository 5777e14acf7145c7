// Fuzz target: any bytes as a message the page posts to the application. A message either
// is dropped or becomes one call with its id, a command name and arguments; the call's
// arguments read through the command decoder give a value or a rejection text, never a
// crash, and they always serialise again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/app/commands.hpp"
#include "desktop/app/page_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto call = parse_page_message(text);
    if (!call) return 0;
    const CommandPayload payload(call->args);
    const CommandArgs args(call->command, payload);
    for (const char* key : {"folderPath", "filePath", "paths", "rating", "enabled", "value"}) {
        (void)args.text(key);
        (void)args.optional_text_list(key);
        (void)args.small_count(key);
        (void)args.signed_flag(key);
        (void)args.fraction(key);
        (void)args.optional_integer(key);
        (void)args.optional_object(key);
    }
    (void)call->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
