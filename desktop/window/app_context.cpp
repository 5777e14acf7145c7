/*
 * Builds the start-up description of the application and serves the front-end files embedded in
 * the executable. The engine port is read from the settings once and flows into the page policy,
 * so the two agree. Asset lookups and the painting check keep no state of their own and report
 * failure through their return value.
 */
#include "desktop/window/app_context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "desktop/engine/engine_child.hpp"

namespace tavo::desktop {

std::string content_security_policy(std::uint16_t engine_port) {
    const std::string engine =
        fmt::format("http://127.0.0.1:{0} http://localhost:{0}", engine_port);
    return fmt::format(
        "default-src 'self' tavo: {0} data: blob:; "
        "connect-src 'self' tavo: {0}; "
        "img-src 'self' tavo: {0} data: blob:; "
        "style-src 'self' 'unsafe-inline'; "
        "script-src 'self'",
        engine);
}

AppContext build_app_context() {
    AppContext context;
    context.engine_port = engine_settings().port;
    context.csp = content_security_policy(context.engine_port);
    return context;
}

std::optional<std::string> load_asset(std::string_view path) {
    const auto& assets = stored_assets();
    const auto it = std::find_if(assets.begin(), assets.end(),
                                 [&](const StoredAsset& a) { return a.path == path; });
    if (it == assets.end()) return std::nullopt;
    std::string plain(it->plain_size, '\0');
    // In: the buffer's capacity; out: the bytes written. A stream longer than plain_size fails to
    // decode, and a shorter one is caught by the size comparison.
    std::size_t size = plain.size();
    if (BrotliDecoderDecompress(it->stored.size(), it->stored.data(), &size,
                                reinterpret_cast<std::uint8_t*>(plain.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != it->plain_size)
        return std::nullopt;
    return plain;
}

bool paints_without_gpu(const char* libgl_always_software, const std::filesystem::path& dri_dir) {
    // Unset, empty and "0" all fall through to the directory check; "1" answers true without it.
    if (libgl_always_software != nullptr && *libgl_always_software != '\0' &&
        std::string_view(libgl_always_software) != "0")
        return true;
    // A missing or unreadable directory sets ec instead of throwing, which ends the loop and
    // yields true.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD")) return false;
    }
    return true;
}

std::string_view asset_content_type(std::string_view path) {
    const auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    // Matching is case-sensitive, and "app.mjs" does not end in ".js", hence its own test.
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

}  // namespace tavo::desktop
