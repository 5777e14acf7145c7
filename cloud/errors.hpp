#pragma once
// How a failed cloud call reaches its caller. Three layers:
// - `TransportError`: the HTTP client could not build, send or read a request;
// - `CloudApiError`: the classification of a failed cloud call (the service said no, the
//   reply made no sense, the request could not be carried out);
// - the general error, `base::Error`, whose chain carries either of them as a kind, so a
//   caller looks for them with `find_kind<CloudApiError>()` or `find_transport_error`.
// A failure of the request pipeline (the client and its middleware) is a `base::Error`:
// with a `TransportError` kind when the client failed, or a middleware's own error.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tavo::cloud {

struct TransportError {
    enum class Kind {
        Builder,   // the request could not be built (a bad header, a refused URL)
        Request,   // sending failed: connection, TLS, a time-out
        Redirect,  // the service answered with a redirect we do not follow
        Body,      // reading the reply body failed
        Decode,    // the reply body could not be decoded
        // No service is configured for the request: it was never sent. Its display text
        // is the detail alone.
        NotConfigured,
    };
    // Which bound of the call ended it, if one did.
    enum class Bound {
        None,
        ReplyTooLarge,  // the reply declared or sent more bytes than the call allows
        Deadline,       // the call outlasted its overall deadline
    };
    Kind kind = Kind::Request;
    std::optional<std::string> url;
    std::string detail;
    bool timeout = false;
    Bound bound = Bound::None;
    // The request was on its way (a connection was open and its sending had begun) when
    // the failure came: the service may have taken it without a word back. False means it
    // never left (no connection, or the request could not be built).
    bool may_have_arrived = false;

    [[nodiscard]] std::string display() const;
    // A general error showing `display()` and carrying this as its kind.
    [[nodiscard]] base::Error to_error() const;
};

// The transport failure anywhere in the chain, if there is one.
const TransportError* find_transport_error(const base::Error& error);

// A Retry-After value in its delay form: decimal seconds, nothing else (a date or any other
// text gives none).
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

// One error object of a JSON:API error document. Structured members (links, source,
// meta) are kept as their JSON text.
struct JsonApiErrorObject {
    std::optional<std::string> id;
    std::optional<std::string> links;
    std::optional<std::string> status;
    std::optional<std::string> code;
    std::optional<std::string> title;
    std::optional<std::string> detail;
    std::optional<std::string> source;
    std::optional<std::string> meta;
};

struct JsonApiErrorDocument {
    std::vector<JsonApiErrorObject> errors;
    std::optional<std::string> links;
    std::optional<std::string> meta;
    std::optional<std::string> jsonapi;
};

// What an error reply said: a JSON:API error document, or its body as text.
struct ErrorBody {
    struct JsonApi {
        std::shared_ptr<const JsonApiErrorDocument> document;
    };
    struct Text {
        std::string text;
    };
    std::variant<JsonApi, Text> value;

    static ErrorBody json_api(JsonApiErrorDocument document);
    static ErrorBody text(std::string text);
    [[nodiscard]] const JsonApiErrorDocument* document() const;
    [[nodiscard]] const std::string* body_text() const;
    // The diagnostic rendering: JsonApi(...) or Text("...").
    [[nodiscard]] std::string debug() const;
};

struct CloudApiError {
    struct ErrorResponse {
        std::uint16_t status = 0;
        ErrorBody body;
        // The wait the service asked for with Retry-After (in seconds), if it did.
        std::optional<std::chrono::seconds> retry_after{};
    };
    struct BadResponse {
        std::string message;
    };
    struct Timeout {
        std::string message;
    };
    struct TransportFailure {
        TransportError error;
    };
    // A failure of the request pipeline, kept as the general error it arrived as.
    struct MiddlewareFailure {
        base::Error error;
    };
    std::variant<ErrorResponse, BadResponse, Timeout, TransportFailure, MiddlewareFailure> value;

    static CloudApiError error_response(std::uint16_t status, ErrorBody body);
    static CloudApiError bad_response(std::string message);
    static CloudApiError timeout(std::string message);
    static CloudApiError transport(TransportError error);
    static CloudApiError middleware(base::Error pipeline_failure);

    // "API error: (404, Text(\"...\"))", "Invalid response body: ...", ...
    [[nodiscard]] std::string display() const;
    // A general error showing `display()` and carrying this as its kind (the transport's
    // or pipeline's failure inside it is found through that kind, its text said once).
    [[nodiscard]] base::Error to_error() const;

    [[nodiscard]] const ErrorResponse* error_response() const {
        return std::get_if<ErrorResponse>(&value);
    }
    [[nodiscard]] const BadResponse* bad_response() const {
        return std::get_if<BadResponse>(&value);
    }
    // The status of an error reply, if this is one.
    [[nodiscard]] std::optional<std::uint16_t> status() const;
    // The wait an error reply asked for, if it did.
    [[nodiscard]] std::optional<std::chrono::seconds> retry_after() const {
        const auto* e = error_response();
        return e ? e->retry_after : std::nullopt;
    }
    // Whether the service said it is too busy for now (429): worth another try.
    [[nodiscard]] bool throttled() const { return status() == std::uint16_t{429}; }
};

// What a failed call that makes something on the service (a project, a registration, a
// seal) says about whether the service took it.
enum class CallOutcome {
    // It shows the service did not take it: no connection, 429 or 503.
    NotTaken,
    // It may have been taken: sent with no reply, a reply cut off or unreadable, another
    // 5xx.
    Unknown,
    // The service answered and will answer the same again (any other 4xx).
    Refused,
};
CallOutcome call_outcome(const CloudApiError& error);

// The result of the operations that answer a `CloudApiError` directly.
template <typename T>
class [[nodiscard]] CloudResult {
  public:
    CloudResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    CloudResult(CloudApiError error)                                        // NOLINT
        : v_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const CloudApiError& error() const& { return std::get<1>(v_); }
    CloudApiError&& error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, CloudApiError> v_;
};

template <>
class [[nodiscard]] CloudResult<void> {
  public:
    CloudResult() = default;
    CloudResult(CloudApiError error) : error_(std::move(error)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const CloudApiError& error() const& { return *error_; }
    CloudApiError&& error() && { return std::move(*error_); }

  private:
    std::optional<CloudApiError> error_;
};

}  // namespace tavo::cloud
