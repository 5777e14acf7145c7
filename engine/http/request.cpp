/*
 * Splits a request target into path and query, walks the path segment by segment and loads the
 * body on demand. The cursor is a byte offset resting on the slash before the next segment:
 * peek_segment() reads from it and skip_segment() advances it. load_body() records either the body
 * or the error, so later calls answer from memory.
 */
#include "engine/http/request.hpp"

namespace tavo::engine::http {

namespace {

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Counts codings across all Transfer-Encoding headers together. "chunked" and ", chunked" count 1
// and pass in HTTP/1.1, whose version number here is 11; "gzip, chunked" and "chunked, chunked"
// count 2 and are refused.
std::optional<std::string_view> framing_refusal(unsigned version, const Headers& headers) {
    std::size_t codings = 0;
    bool only_chunked = true;
    for (const auto& [name, value] : headers) {
        if (!same_letters(name, "transfer-encoding")) continue;
        std::string_view rest = value;
        for (;;) {
            const auto comma = rest.find(',');
            const auto coding = trimmed(rest.substr(0, comma));
            // Empty list members are allowed and stand for nothing.
            if (!coding.empty()) {
                ++codings;
                if (!same_letters(coding, "chunked")) only_chunked = false;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (codings == 0) only_chunked = false;  // a Transfer-Encoding that names nothing
    }
    // Both tests are needed: a header that names no coding also leaves the count at 0, but it has
    // cleared only_chunked and is refused below.
    if (codings == 0 && only_chunked) return std::nullopt;
    if (version < 11) return "Transfer-Encoding in an HTTP/1.0 request";
    if (codings != 1 || !only_chunked) return "Unsupported Transfer-Encoding";
    return std::nullopt;
}

// Case matters: "get" yields Other, and the text as sent stays available through method_text().
Method parse_method(std::string_view name) {
    if (name == "GET") return Method::Get;
    if (name == "POST") return Method::Post;
    if (name == "PUT") return Method::Put;
    if (name == "DELETE") return Method::Delete;
    if (name == "PATCH") return Method::Patch;
    if (name == "OPTIONS") return Method::Options;
    if (name == "HEAD") return Method::Head;
    return Method::Other;
}

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
        case Method::Delete:
            return "DELETE";
        case Method::Patch:
            return "PATCH";
        case Method::Options:
            return "OPTIONS";
        case Method::Head:
            return "HEAD";
        case Method::Other:
            return "OTHER";
    }
    return "OTHER";
}

// method_ is declared before method_text_, so the name is parsed before it is moved away; swapping
// the two members would parse a moved-from string.
Request::Request(std::string method, std::string target, Headers headers, std::string version,
                 std::string remote_addr)
    : method_(parse_method(method)),
      method_text_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      version_(std::move(version)),
      remote_addr_(std::move(remote_addr)) {
    const auto q = target_.find('?');
    // For "/a/b?x=1" this is 4, so path() is "/a/b" and query() is "x=1".
    path_len_ = q == std::string::npos ? target_.size() : q;
}

// A closing "?" gives an empty query, not nullopt: in "/a?" the path length 2 is below the size 3.
std::optional<std::string_view> Request::query() const {
    if (path_len_ >= target_.size()) return std::nullopt;
    return std::string_view(target_).substr(path_len_ + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers_) {
        if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// In "/projects/42" the cursor at 0 gives "projects" and at 9 gives "42".
std::optional<std::string_view> Request::peek_segment() const {
    const auto p = path();
    if (path_pos_ >= p.size() || p[path_pos_] != '/') return std::nullopt;
    const auto start = path_pos_ + 1;
    const auto slash = p.find('/', start);
    return p.substr(start, (slash == std::string_view::npos ? p.size() : slash) - start);
}

void Request::skip_segment() {
    const auto p = path();
    if (path_pos_ >= p.size()) return;
    // The search starts one past the cursor, or it would find the slash the cursor rests on and
    // never move.
    const auto slash = p.find('/', path_pos_ + 1);
    path_pos_ = slash == std::string_view::npos ? p.size() : slash;
}

bool Request::path_done() const {
    const auto p = path();
    // The root path "/" has no segments; a trailing slash after a segment leaves an empty one.
    return path_pos_ >= p.size() || (path_pos_ == 0 && p == "/");
}

void Request::set_body(std::string body) {
    body_ = std::move(body);
    body_loaded_ = true;
    body_error_.reset();
}

// A failed read is remembered and returned again without asking the source twice. The limit counts
// at the moment of the read, so it must be set before the first call. Without a source the body is
// empty and counts as loaded.
boost::asio::awaitable<base::Result<void>> Request::load_body() {
    if (body_loaded_) co_return base::ok();
    if (body_error_) co_return *body_error_;
    if (!body_source_) {
        body_loaded_ = true;
        co_return base::ok();
    }
    auto body = co_await body_source_->read_all(body_limit_);
    if (!body.ok()) {
        body_error_ = body.error();
        co_return std::move(body).error();
    }
    body_ = std::move(*body);
    body_loaded_ = true;
    co_return base::ok();
}

}  // namespace tavo::engine::http
