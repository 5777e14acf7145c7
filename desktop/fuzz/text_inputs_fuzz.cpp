// Fuzz target: any bytes as the free text a client sends to choose photos, and as a URI the
// front-end asks the application's own scheme for. The chosen photo codes are lower-case
// and each named once; a request read from a URI always has a route, and the photo path
// read from its query is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "desktop/app_protocol.hpp"
#include "desktop/client_selection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::set<std::string> seen;
    for (const auto& code : parse_client_selection_text(text)) {
        if (code.empty() || !seen.insert(code).second) std::abort();
        for (const char c : code) {
            if (c >= 'A' && c <= 'Z') std::abort();
        }
    }

    const auto request = read_app_protocol_request(text);
    if (request.route.empty()) std::abort();
    if (!tavo::base::is_valid_utf8(request.path)) std::abort();
    if (!tavo::base::is_valid_utf8(query_parameter(text, "path"))) std::abort();
    return 0;
}
