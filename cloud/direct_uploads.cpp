// PUTs of payloads straight to URLs the service handed out: on the plain client, with only
// the content type, the length and (for the conditional upload) "If-None-Match: *"; the
// URL itself carries the authorisation, so no token goes along.

#include <algorithm>

#include "base/utf8.hpp"
#include "cloud/request_tracing.hpp"
#include "cloud/session.hpp"
#include "cloud/upload_urls.hpp"
#include "cloud/url_ext.hpp"

namespace tavo::cloud {
namespace {

http::Request put_request(const Session& s, boost::urls::url url, std::string content_type,
                          std::uint64_t content_length, http::RequestBody body, bool conditional) {
    http::Request r;
    r.method = "PUT";
    r.url = std::move(url);
    r.headers.append("content-type", std::move(content_type));
    r.headers.append("content-length", std::to_string(content_length));
    if (conditional) r.headers.append("if-none-match", "*");
    const std::string url_text(r.url.buffer());
    if (!is_allowed_upload_url(r.url, s.talks_to_loopback())) {
        r.build_error =
            TransportError{TransportError::Kind::Builder, url_text, "uploads go over https only"};
    } else if (body.length() != content_length) {
        // A length that does not match the body would cut the upload short or leave the
        // store waiting for bytes that never come.
        r.build_error = TransportError{TransportError::Kind::Builder, url_text,
                                       fmt::format("the body holds {} bytes, not the {} given",
                                                   body.length(), content_length)};
    }
    r.body = std::move(body);
    return r;
}

// The most of a store's reply body an error message quotes: a store may echo the request,
// signed address included, at any length.
constexpr std::size_t kEchoedBodyLimit = 1024;

// `text` cut to at most kEchoedBodyLimit bytes, at a character boundary.
std::string cut_echoed_body(std::string text) {
    if (text.size() <= kEchoedBodyLimit) return text;
    std::size_t end = kEchoedBodyLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// The most of a store's error reply that is read at all: what an error may log of it. The
// rest is never read or held, whatever the reply declares.
constexpr std::size_t kErrorPreviewBytes = std::size_t{16} << 10;

// The front of the reply body as text for an error message; when nothing of it could be
// read, the reason instead.
Awaitable<std::string> body_text(http::Response& reply, bool strict) {
    auto preview = co_await reply.preview(kErrorPreviewBytes);
    if (preview.text.empty() && preview.failure) {
        const TransportError* t = find_transport_error(*preview.failure);
        co_return "(body unreadable: " + (t ? t->detail : preview.failure->message()) + ")";
    }
    if (strict) {
        // A preview cut inside a character is still the front of a valid text.
        std::string_view text = preview.text;
        while (preview.cut && !text.empty() && !base::is_valid_utf8(text) &&
               preview.text.size() - text.size() < 4)
            text.remove_suffix(1);
        co_return base::is_valid_utf8(text) ? cut_echoed_body(std::string(text)) : std::string();
    }
    co_return cut_echoed_body(base::utf8_lossy(preview.text));
}

// A pre-signed URL's query is its signature: wherever a URL shows in a text that may be
// logged, its query is replaced.
std::string redact_url_queries(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t http = text.find("http", at);
        if (http == std::string_view::npos) break;
        const std::string_view rest = text.substr(http);
        const bool is_url = rest.starts_with("http://") || rest.starts_with("https://");
        const std::size_t end = is_url ? text.find_first_of(" \t\r\n\"'<>", http) : http + 4;
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        std::string_view url = text.substr(http, stop - http);
        out.append(text.substr(at, http - at));
        if (const std::size_t q = url.find('?'); is_url && q != std::string_view::npos) {
            out.append(url.substr(0, q));
            out.append("?<redacted>");
        } else {
            out.append(url);
        }
        at = stop;
    }
    out.append(text.substr(std::min(at, text.size())));
    // A store's error document may quote the signature outside any URL.
    return mask_signatures(out);
}

// The client's failure with the URL's query hidden, for it ends up in logs.
base::Error redacted_transport_failure(base::Error error) {
    if (const TransportError* t = find_transport_error(error)) {
        TransportError copy = *t;
        if (copy.url) copy.url = redact_url_queries(*copy.url);
        copy.detail = redact_url_queries(copy.detail);
        return copy.to_error();
    }
    return base::Error(redact_url_queries(error.chain()));
}

Awaitable<base::Result<void>> put_pre_signed(Session s, http::Request request) {
    auto reply = co_await s.plain_client().execute(std::move(request));
    if (!reply.ok()) {
        co_return redacted_transport_failure(std::move(reply).error())
            .context("Pre-signed upload HTTP request failed");
    }
    const auto status = reply->status();
    if (status >= 200 && status <= 299) co_return base::ok();
    const std::string body = redact_url_queries(co_await body_text(*reply, false));
    co_return base::Error(fmt::format("Pre-signed upload returned non-success status {}: {}",
                                      format_status(status), body));
}

Awaitable<base::Result<ConditionalUploadOutcome>> put_conditional(Session s,
                                                                  http::Request request) {
    auto reply = co_await s.plain_client().execute(std::move(request));
    if (!reply.ok()) {
        co_return redacted_transport_failure(std::move(reply).error())
            .context("Conditional pre-signed upload HTTP request failed");
    }
    const auto status = reply->status();
    if (status >= 200 && status <= 299) co_return ConditionalUploadOutcome::Uploaded;
    if (status == 412) co_return ConditionalUploadOutcome::AlreadyPresent;
    if (status == 403) co_return ConditionalUploadOutcome::UrlRejected;
    const std::string body = redact_url_queries(co_await body_text(*reply, false));
    co_return base::Error(
        fmt::format("Conditional pre-signed upload returned non-success status {}: {}",
                    format_status(status), body));
}

Awaitable<base::Result<void>> put_asset(Session s, http::Request request) {
    auto reply = co_await s.plain_client().execute(std::move(request));
    if (!reply.ok()) {
        co_return redacted_transport_failure(std::move(reply).error())
            .context("Asset upload HTTP request failed");
    }
    const auto status = reply->status();
    if (status == 200) co_return base::ok();
    const std::string body = redact_url_queries(co_await body_text(*reply, true));
    co_return base::Error(fmt::format(
        "Asset upload HTTP request returned status other than 200. Status: {}, body: {}",
        format_status(status), body));
}

}  // namespace

Awaitable<base::Result<void>> Session::put_pre_signed_upload(boost::urls::url url,
                                                             std::string content_type,
                                                             std::uint64_t content_length,
                                                             http::RequestBody body) const {
    return put_pre_signed(*this, put_request(*this, std::move(url), std::move(content_type),
                                             content_length, std::move(body), false));
}

Awaitable<base::Result<ConditionalUploadOutcome>> Session::put_conditional_pre_signed_upload(
    boost::urls::url url, std::string content_type, std::uint64_t content_length,
    http::RequestBody body) const {
    return put_conditional(*this, put_request(*this, std::move(url), std::move(content_type),
                                              content_length, std::move(body), true));
}

Awaitable<base::Result<void>> Session::upload_asset(boost::urls::url url, std::string content_type,
                                                    std::uint64_t content_length,
                                                    http::ChunkSource body) const {
    return put_asset(
        *this, put_request(*this, std::move(url), std::move(content_type), content_length,
                           http::RequestBody::stream(std::move(body), content_length), false));
}

}  // namespace tavo::cloud
