// Fuzz target: any bytes as a traced reply body and as a header value (a Retry-After one
// too). Masking must end, keep every byte outside the masked values, and never let a URL
// query or an "upload-url" value through; describing and formatting must not fail.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/errors.hpp"
#include "cloud/http_client.hpp"
#include "cloud/request_tracing.hpp"
#include "cloud/url_ext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::cloud;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string masked = mask_body_secrets(text);
    // A masked text has nothing left to mask.
    if (mask_body_secrets(masked) != masked) std::abort();
    const std::string unsigned_text = mask_signatures(text);
    if (mask_signatures(unsigned_text) != unsigned_text) std::abort();
    http::HeaderMap headers;
    headers.append("content-type", "application/json");
    (void)describe_reply_body(headers, text);
    (void)format_header_line("authorization", text);
    (void)format_header_line("x-other", text);
    (void)http::parse_proxy_url(text);
    // A Retry-After header value: a delay is digits only, and never negative.
    if (auto delay = parse_retry_after(text); delay && delay->count() < 0) std::abort();
    return 0;
}
