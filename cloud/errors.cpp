/*
 * Turns failed cloud calls into text, into `base::Error` values and into a verdict on whether the
 * service took the request. An error moves outwards: a `TransportError` is wrapped in a
 * `CloudApiError`, or reaches it inside a pipeline failure, and `to_error` puts the `display()`
 * text in a general error with the typed value attached as its kind. `find_transport_error` walks
 * that path backwards, and `call_outcome` uses it to judge pipeline failures. Nothing here keeps
 * state between calls.
 */
#include "cloud/errors.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::cloud {
namespace {

std::string for_url(const std::optional<std::string>& url) {
    return url ? fmt::format(" for url ({})", *url) : std::string();
}

// Appends `name: value` to the list being built in `out`, or nothing when the value is absent. The
// last character decides the separator: right after an opening bracket there is none, otherwise a
// comma comes first. `out` must therefore not be empty, and callers start it with text ending in
// "{" or "(".
void member(std::string& out, const char* name, const std::optional<std::string>& value,
            bool quoted) {
    if (!value) return;
    if (out.back() != '(' && out.back() != '{') out += ", ";
    out += name;
    out += ": ";
    out += quoted ? base::debug_quoted(*value) : *value;
}

}  // namespace

std::string TransportError::display() const {
    switch (kind) {
        case Kind::Builder:
            return fmt::format("builder error{}: {}", for_url(url), detail);
        case Kind::Request:
            return fmt::format("error sending request{}: {}", for_url(url), detail);
        case Kind::Redirect:
            return fmt::format("error following redirect{}: {}", for_url(url), detail);
        case Kind::Body:
            return fmt::format("error reading a body from connection{}: {}", for_url(url), detail);
        case Kind::Decode:
            return fmt::format("error decoding response body{}: {}", for_url(url), detail);
        case Kind::NotConfigured:
            return detail;
    }
    // The switch has no default case, so a compiler can warn when a new `Kind` is left out; this
    // return covers a value outside the enumeration.
    return detail;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Nine digits at most keep the sum from overflowing: the largest result is 999999999. A longer
    // text gives none even when its value is small, as "0000000005" does with its ten characters.
    if (value.empty() || value.size() > 9) return std::nullopt;
    std::int64_t seconds = 0;
    for (const char c : value) {
        // A sign, a point or an inner space is not a digit, so "-5" and "1.5" give none and the
        // result cannot be negative.
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    return std::chrono::seconds(seconds);
}

// With a status, the number alone decides: 429 and 503 give NotTaken, 500 gives Unknown, 404 gives
// Refused. The test for 503 has to come before the one for 500 and up. Without a status the
// transport failure is looked at, and whatever proves nothing stays Unknown, because a wrong
// NotTaken could lead a caller to make the same thing twice.
CallOutcome call_outcome(const CloudApiError& error) {
    if (const auto status = error.status()) {
        if (*status == 429 || *status == 503) return CallOutcome::NotTaken;
        if (*status >= 500) return CallOutcome::Unknown;
        return CallOutcome::Refused;
    }
    const TransportError* transport = nullptr;
    if (const auto* t = std::get_if<CloudApiError::TransportFailure>(&error.value)) {
        transport = &t->error;
    } else if (const auto* m = std::get_if<CloudApiError::MiddlewareFailure>(&error.value)) {
        transport = find_transport_error(m->error);
    }
    if (transport != nullptr) {
        if (transport->kind == TransportError::Kind::Builder ||
            transport->kind == TransportError::Kind::NotConfigured)
            return CallOutcome::Refused;
        // A connection that never opened ends here. The same kind with `may_have_arrived` set,
        // such as a time-out while waiting for the reply, falls through to Unknown.
        if (!transport->may_have_arrived && transport->kind == TransportError::Kind::Request)
            return CallOutcome::NotTaken;
    }
    return CallOutcome::Unknown;
}

base::Error TransportError::to_error() const { return base::Error(display()).with_kind(*this); }

// Tries the error's own kind first, then looks inside a `CloudApiError`: at its transport failure,
// or at the kind of the pipeline failure it wraps. Treat the pointer as borrowed from `error` and
// do not keep it longer.
const TransportError* find_transport_error(const base::Error& error) {
    if (const auto* t = error.find_kind<TransportError>()) return t;
    if (const auto* c = error.find_kind<CloudApiError>()) {
        if (const auto* f = std::get_if<CloudApiError::TransportFailure>(&c->value)) {
            return &f->error;
        }
        if (const auto* m = std::get_if<CloudApiError::MiddlewareFailure>(&c->value)) {
            return m->error.find_kind<TransportError>();
        }
    }
    return nullptr;
}

ErrorBody ErrorBody::json_api(JsonApiErrorDocument document) {
    // The document sits behind a shared pointer to const, so copies of the body share one document
    // and cannot change it.
    return ErrorBody{JsonApi{std::make_shared<const JsonApiErrorDocument>(std::move(document))}};
}

ErrorBody ErrorBody::text(std::string text) { return ErrorBody{Text{std::move(text)}}; }

const JsonApiErrorDocument* ErrorBody::document() const {
    const auto* j = std::get_if<JsonApi>(&value);
    return j ? j->document.get() : nullptr;
}

const std::string* ErrorBody::body_text() const {
    const auto* t = std::get_if<Text>(&value);
    return t ? &t->text : nullptr;
}

std::string ErrorBody::debug() const {
    if (const auto* t = body_text()) return "Text(" + base::debug_quoted(*t) + ")";
    const JsonApiErrorDocument* doc = document();
    std::string out = "JsonApi(errors: [";
    if (doc != nullptr) {
        bool first = true;
        for (const auto& e : doc->errors) {
            if (!first) out += ", ";
            first = false;
            out += "{";
            member(out, "id", e.id, true);
            member(out, "links", e.links, false);
            member(out, "status", e.status, true);
            member(out, "code", e.code, true);
            member(out, "title", e.title, true);
            member(out, "detail", e.detail, true);
            member(out, "source", e.source, false);
            member(out, "meta", e.meta, false);
            out += "}";
        }
        out += "]";
        // The "(" makes `member` leave out the first separator and is cut off again below. With
        // links `{}` alone, `rest` is "(links: {}" and ", links: {}" is added after the errors.
        std::string rest = "(";
        member(rest, "links", doc->links, false);
        member(rest, "meta", doc->meta, false);
        member(rest, "jsonapi", doc->jsonapi, false);
        if (rest.size() > 1) out += ", " + rest.substr(1);
    } else {
        out += "]";
    }
    out += ")";
    return out;
}

CloudApiError CloudApiError::error_response(std::uint16_t status, ErrorBody body) {
    return CloudApiError{ErrorResponse{status, std::move(body)}};
}
CloudApiError CloudApiError::bad_response(std::string message) {
    return CloudApiError{BadResponse{std::move(message)}};
}
CloudApiError CloudApiError::timeout(std::string message) {
    return CloudApiError{Timeout{std::move(message)}};
}
CloudApiError CloudApiError::transport(TransportError error) {
    return CloudApiError{TransportFailure{std::move(error)}};
}
CloudApiError CloudApiError::middleware(base::Error pipeline_failure) {
    return CloudApiError{MiddlewareFailure{std::move(pipeline_failure)}};
}

std::string CloudApiError::display() const {
    struct Visitor {
        std::string operator()(const ErrorResponse& e) const {
            return fmt::format("API error: ({}, {})", e.status, e.body.debug());
        }
        std::string operator()(const BadResponse& e) const {
            return "Invalid response body: " + e.message;
        }
        std::string operator()(const Timeout& e) const {
            return "API request timed out: " + e.message;
        }
        std::string operator()(const TransportFailure& e) const {
            return "API request failed: " + e.error.display();
        }
        std::string operator()(const MiddlewareFailure& e) const {
            return "API middleware error: " + e.error.message();
        }
    };
    return std::visit(Visitor{}, value);
}

base::Error CloudApiError::to_error() const {
    // The transport's or the pipeline's text is in the display already: said once, the
    // failure is found through this error's kind.
    return base::Error(display()).with_kind(*this);
}

std::optional<std::uint16_t> CloudApiError::status() const {
    if (const auto* e = error_response()) return e->status;
    return std::nullopt;
}

}  // namespace tavo::cloud
