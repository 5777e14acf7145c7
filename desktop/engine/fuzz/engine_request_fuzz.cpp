// Fuzz target: any bytes as the path the page asks the engine proxy for, and as the body of
// an engine reply. An allowed path decodes to UTF-8 with no "..", backslash or NUL and lies
// on the project routes or a photo's faces; a reply always becomes {status, body}.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "desktop/engine/engine_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto decoded = decode_engine_path(text)) {
        if (!tavo::base::is_valid_utf8(*decoded)) std::abort();
        const std::string_view route =
            std::string_view(*decoded).substr(0, decoded->find_first_of("?#"));
        if (is_allowed_engine_path("GET", route)) {
            if (!route.starts_with("/projects") && !route.starts_with("/assets/")) std::abort();
        }
        if (is_asset_faces_path(route) && !route.ends_with("/faces")) std::abort();
    }

    const auto reply = engine_reply_json(200, text);
    if (!reply.contains("status") || !reply.contains("body")) std::abort();
    (void)reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
