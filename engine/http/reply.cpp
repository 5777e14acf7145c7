/*
 * Builds replies and reads or edits their headers and bodies. The factories start from a default
 * Reply and fill in what they are given, while header lookup and replacement both go through
 * iequals(), so names match in either case. Once shared_body is set it counts as the body, even
 * with no parts in it.
 */
#include "engine/http/reply.hpp"

#include <fmt/format.h>

#include "base/http_status.hpp"

namespace tavo::engine::http {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // ASCII capitals lie 32 below their small letters, so 'A' (65) becomes 'a' (97); other
        // bytes are compared unchanged, whatever the locale.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view reason_phrase(unsigned status) { return base::http_reason_phrase(status); }

std::string status_text(unsigned status) {
    return fmt::format("{} {}", status, reason_phrase(status));
}

bool status_allows_body(unsigned status) {
    return !(status < 200 || status == 204 || status == 304);
}

Reply Reply::empty(unsigned status) {
    Reply r;
    r.status = status;
    return r;
}

Reply Reply::text(unsigned status, std::string body) {
    return with_body(status, kTextPlainUtf8, std::move(body));
}

Reply Reply::with_body(unsigned status, std::string_view content_type, std::string body) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("content-type", std::string(content_type));
    r.body = std::move(body);
    return r;
}

std::size_t SharedBody::size() const {
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    return total;
}

Reply Reply::with_shared_body(unsigned status, std::string_view content_type, SharedBody body) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("content-type", std::string(content_type));
    r.shared_body = std::move(body);
    return r;
}

std::string Reply::body_text() const {
    if (!shared_body) return body;
    std::string out;
    // Reserving the summed size spares reallocations while the parts are appended.
    out.reserve(shared_body->size());
    for (const auto& part : shared_body->parts) {
        out.append(reinterpret_cast<const char*>(part.data()), part.size());
    }
    return out;
}

// The view points into headers, so it must not be kept across a set_header() call.
std::optional<std::string_view> Reply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// Erasing first leaves a single entry however many there were; it moves to the end of the list.
void Reply::set_header(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace tavo::engine::http
