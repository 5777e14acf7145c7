#pragma once
// The HTTP exchanges of the update check, the update download and the model pack: one
// request, its status before any body byte, and the body streamed chunk by chunk to the
// caller, who may end the exchange at any chunk. Only https is spoken, except plain http to
// this machine itself (127.0.0.1, [::1], localhost), which a build may name as its service
// and the tests use; redirects, where a caller allows them, stay on https.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::desktop {

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;            // "Name: value"
    std::string body;                            // sent with POST
    std::chrono::milliseconds total_limit{0};    // the whole exchange; 0: none
    std::chrono::milliseconds connect_limit{0};  // 0: the library's own
    // The longest wait for further bytes of the answer; 0: none.
    std::chrono::seconds read_limit{0};
    bool follow_redirects = false;
    // Polled while the exchange runs; true ends it (the outcome is then `Stopped`).
    std::function<bool()> should_stop;
};

struct HttpStream {
    // Each header of the final answer (name in lower case, value without the line's end),
    // all of them before `on_status`.
    std::function<void(std::string_view name, std::string_view value)> on_header;
    // Called once with the status, before the first body byte; false ends the exchange
    // there (the outcome is then `Stopped`).
    std::function<bool(long status)> on_status;
    // Each body chunk in order; false ends the exchange (`Stopped`).
    std::function<bool(std::string_view chunk)> on_chunk;
};

enum class HttpFailure {
    None,
    Send,     // no answer: the request could not be sent, or no status came in time
    Body,     // the answer's body broke off, or the time limit ran out while reading it
    Stopped,  // ended by the caller (a callback's false, or `should_stop`)
};

struct HttpOutcome {
    long status = 0;
    HttpFailure failure = HttpFailure::None;
    std::string error;  // the client's text for Send and Body
};

// True for an https URL, or an http URL of this machine; no user name or password in it.
bool is_allowed_http_url(std::string_view url);
// The URL without its query string and fragment, for error texts: pre-signed addresses
// carry their signature there.
std::string url_without_query(std::string_view url);

// Runs one exchange; blocking.
HttpOutcome http_exchange(const HttpRequest& request, const HttpStream& stream);

}  // namespace tavo::desktop
