/*
 * Writes one trace entry for a request before passing it on and one for the reply or failure that
 * comes back. Headers and bodies go through formatting helpers that replace credentials and
 * shorten what is long or not JSON. To show a reply's body the middleware has to read it from the
 * connection, so it afterwards either puts the bytes back on the reply or builds a new reply
 * around them. The caller can thus still read the body whichever way the trace went.
 */
#include "cloud/request_tracing.hpp"

#include <fmt/format.h>

#include "base/http_status.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cloud/url_ext.hpp"

namespace tavo::cloud {
namespace {

using base::log::Level;

// Tab is the one control character let through; any byte above 0x7E, and so all UTF-8 beyond
// ASCII, makes the text count as not visible.
bool visible_ascii(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// Only the text is lowered, so the prefix must be given in lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

bool is_json(const http::HeaderMap& headers) {
    const std::string* type = headers.get("content-type");
    // A substring match, so "application/vnd.api+json" counts as JSON just as "application/json"
    // does.
    return type != nullptr && visible_ascii(*type) && type->find("json") != std::string::npos;
}

std::string describe_bytes(const http::HeaderMap& headers, std::string_view body) {
    if (!is_json(headers)) return fmt::format("[{} bytes]", body.size());
    // The size is checked before any conversion or masking, so a large body costs neither.
    if (body.size() > kBodyPreviewLimit) return fmt::format("[JSON body, {} bytes]", body.size());
    return mask_body_secrets(base::utf8_lossy(body));
}

void trace(std::string message) {
    base::log::write(Level::Trace, kRequestTracingTarget, std::move(message));
}

// Where a URL that starts at `from` ends: at the first byte that a URL inside JSON text or
// prose cannot hold unescaped.
std::size_t url_end(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        // The backslash ends a URL too, since in JSON text it may begin an escaped quote that
        // closes the URL.
        if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
            static_cast<unsigned char>(c) <= 0x20) {
            break;
        }
        ++i;
    }
    return i;
}

}  // namespace

std::string format_header_line(std::string_view name, std::string_view value) {
    // Thirteen is the length of "authorization"; with the prefix test this is a whole-name
    // comparison that ignores case, and a longer name starting the same way does not match.
    const bool authorization = name.size() == 13 && iequals_prefix(name, "authorization");
    if (!authorization) return visible_ascii(value) ? std::string(value) : "[non-UTF8]";
    if (!visible_ascii(value)) return "[non-UTF8]";
    // "bearer " has seven characters, so a value this short cannot carry the scheme. Each path for
    // this header hides the value; only the scheme name may show.
    if (value.size() <= 6) return "[REDACTED]";
    if (iequals_prefix(value, "bearer ")) return "Bearer [REDACTED]";
    return "[REDACTED]";
}

std::string format_headers(const http::HeaderMap& headers) {
    std::string out;
    for (const auto& h : headers.entries()) {
        if (!out.empty()) out += '\n';
        out += fmt::format("  {}: {}", h.name, format_header_line(h.name, h.value));
    }
    return out;
}

std::string describe_request_body(const http::Request& request) {
    if (request.body.kind() != http::RequestBody::Kind::Bytes) return "[streaming or empty]";
    return describe_bytes(request.headers, request.body.data());
}

std::string describe_reply_body(const http::HeaderMap& headers, std::string_view body) {
    if (body.empty()) return "[empty]";
    return describe_bytes(headers, body);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    const double ns = static_cast<double>(elapsed.count());
    // The unit is chosen before rounding, so 999,999,999 ns stays in milliseconds and prints as
    // "1000.0ms".
    if (ns >= 1e9) return fmt::format("{:.1f}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.1f}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{:.1f}µs", ns / 1e3);
    return fmt::format("{:.1f}ns", ns);
}

std::string format_status(std::uint16_t status) {
    const std::string_view reason = base::http_reason_phrase(status);
    return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

namespace {

// The text with "upload-url" values and URL queries replaced.
std::string mask_queries(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    static constexpr std::string_view kUploadUrl = "\"upload-url\"";
    while (i < text.size()) {
        // Tested ahead of the URL case because here the whole value goes, path included, while a
        // plain URL loses only its query. If no colon and opening quote follow, the key is copied
        // like other text.
        if (text.compare(i, kUploadUrl.size(), kUploadUrl) == 0) {
            // "upload-url": "..." keeps its name and loses its value.
            std::size_t j = i + kUploadUrl.size();
            while (j < text.size() &&
                   (text[j] == ' ' || text[j] == '\n' || text[j] == '\t' || text[j] == '\r')) {
                ++j;
            }
            if (j < text.size() && text[j] == ':') {
                ++j;
                while (j < text.size() &&
                       (text[j] == ' ' || text[j] == '\n' || text[j] == '\t' || text[j] == '\r')) {
                    ++j;
                }
                if (j < text.size() && text[j] == '"') {
                    // From here k looks for the closing quote, stepping two bytes over a backslash
                    // so that an escaped quote does not end the value early.
                    std::size_t k = j + 1;
                    while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
                    out.append(text.substr(i, j - i));
                    out += "\"[REDACTED]\"";
                    // In text that was cut off, k can stand at or past the end; the minimum keeps
                    // the next substr within range.
                    i = std::min(k + 1, text.size());
                    continue;
                }
            }
        }
        const bool url = text.compare(i, 8, "https://") == 0 || text.compare(i, 7, "http://") == 0;
        if (url) {
            const std::size_t end = url_end(text, i);
            const std::string_view whole = text.substr(i, end - i);
            const std::size_t q = whole.find('?');
            if (q == std::string_view::npos) {
                out.append(whole);
            } else {
                out.append(whole.substr(0, q));
                out += "?[REDACTED]";
            }
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

}  // namespace

std::string mask_body_secrets(std::string_view text) { return mask_signatures(mask_queries(text)); }

boost::asio::awaitable<base::Result<http::Response>> RequestTracing::handle(
    http::Request request, http::Extensions& extensions, http::Next next) const {
    if (!base::log::enabled(Level::Trace, kRequestTracingTarget)) {
        co_return co_await next(std::move(request), extensions);
    }
    // Written before the request is moved into the chain, after which it can no longer be read.
    trace(fmt::format(">> {} {}\n{}\n  Body: {}", request.method, request.url.buffer(),
                      format_headers(request.headers), describe_request_body(request)));
    const auto started = std::chrono::steady_clock::now();
    auto reply = co_await next(std::move(request), extensions);
    // Taken as soon as the rest of the chain returns, so the time spent below on reading the body
    // for the trace is not included.
    const auto elapsed = std::max(std::chrono::steady_clock::duration::zero(),
                                  std::chrono::steady_clock::now() - started);
    if (!reply.ok()) {
        trace(fmt::format("<< ERROR ({}): {}", format_elapsed(elapsed), reply.error().message()));
        co_return std::move(reply);
    }
    http::Response& head = *reply;
    const std::string header_block = format_headers(head.headers());
    auto line = [&](const std::string& body) {
        trace(fmt::format("<< {} ({})\n{}\n  Body: {}", format_status(head.status()),
                          format_elapsed(elapsed), header_block, body));
    };
    // Only a JSON body short enough to be written out is read here; any other body is
    // described from its head and left on the connection for the caller, so a large one
    // (a model) is never held in memory for a trace line.
    const std::optional<std::uint64_t> declared = head.content_length();
    // JSON without a declared length goes on to the loop, which applies the limit as it reads. A
    // declared 16384 bytes is still read, 16385 is not.
    if (!is_json(head.headers()) || (declared && *declared > kBodyPreviewLimit)) {
        if (declared && *declared == 0) {
            line("[empty]");
        } else if (!is_json(head.headers())) {
            line(declared ? fmt::format("[{} bytes]", *declared) : "[streamed bytes]");
        } else {
            // Reached only for JSON over the limit, so a declared length is present.
            line(fmt::format("[JSON body, {} bytes]", *declared));
        }
        co_return std::move(reply);
    }
    std::string body;
    for (;;) {
        auto piece = co_await head.chunk();
        if (!piece.ok()) {
            // The caller learns of the cut as if it had read the body itself.
            line(fmt::format("[cut after {} bytes: {}]", body.size(), piece.error().message()));
            // What was read goes back on the reply together with the error that ended it.
            head.unread(std::move(body), std::move(piece).error());
            co_return std::move(reply);
        }
        // A piece without a value marks the end of the body.
        if (!piece->has_value()) break;
        body += **piece;
        // The last piece may carry the text past the limit; it is all handed back, so the caller
        // still gets the body from its first byte.
        if (body.size() > kBodyPreviewLimit) {
            line(fmt::format("[JSON body, over {} bytes]", kBodyPreviewLimit));
            head.unread(std::move(body));
            co_return std::move(reply);
        }
    }
    line(describe_reply_body(head.headers(), body));
    // The old reply's body has been used up, so a new one is made from its head and the collected
    // text.
    co_return http::Response(head.status(), head.version(), head.headers(), head.url(),
                             std::move(body));
}

}  // namespace tavo::cloud
