// Fuzz target: any bytes as the free text a client sends to choose photos, as a URI the
// front-end asks the application's own scheme for, and as a photo key read from a cull
// state (a card may bring one from elsewhere). The chosen photo codes are lower-case and
// each named once; a request read from a URI always has a route, and the photo path read
// from its query is valid UTF-8; a photo id taken from a key never climbs out of its
// folder nor names it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "desktop/analysis/client_selection.hpp"
#include "desktop/app/app_protocol.hpp"
#include "desktop/folders/stored_ratings.hpp"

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

    if (const auto id = relative_photo_id("/Shoot", std::nullopt, "/Shoot/" + std::string(text))) {
        std::size_t i = 0;
        while (i <= id->size()) {
            const std::size_t end = std::min(id->find('/', i), id->size());
            const std::string_view part(id->data() + i, end - i);
            if (part.empty() || part == "." || part == "..") std::abort();
            i = end + 1;
        }
    }
    return 0;
}
