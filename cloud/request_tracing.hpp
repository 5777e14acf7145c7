#pragma once
// Trace lines for every request of the cloud's JSON:API client: the request before it is
// sent, the reply or failure after, with the time the service took. Bearer tokens are
// hidden, and so are upload URLs and URL queries inside bodies, since a pre-signed URL is
// as good as a password. With trace logging off for the target, requests pass untouched.

#include <chrono>
#include <string>
#include <string_view>

#include "cloud/middleware.hpp"

namespace tavo::cloud {

inline constexpr const char* kRequestTracingTarget = "tavo_core_cloud::request_tracing";
// JSON bodies up to this size are written out; longer ones only described.
inline constexpr std::size_t kBodyPreviewLimit = 16384;

class RequestTracing : public http::Middleware {
  public:
    boost::asio::awaitable<base::Result<http::Response>> handle(http::Request request,
                                                                http::Extensions& extensions,
                                                                http::Next next) const override;
};

// The pieces of the trace lines, for their tests.
std::string format_headers(const http::HeaderMap& headers);
std::string format_header_line(std::string_view name, std::string_view value);
std::string describe_request_body(const http::Request& request);
std::string describe_reply_body(const http::HeaderMap& headers, std::string_view body);
// "842.7ms", "1.5s", "12.0µs", "80.0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);
// "204 No Content", "599 <unknown status code>".
std::string format_status(std::uint16_t status);
// The body text with "upload-url" string values and the query of every URL replaced.
std::string mask_body_secrets(std::string_view text);

}  // namespace tavo::cloud
