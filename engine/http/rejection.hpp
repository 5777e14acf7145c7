#pragma once
// Why a request was refused before any handler ran. Routes tried one after another combine
// their rejections; the reply comes from the preferred cause: a wrong method gives way to
// any other cause, otherwise the higher status wins and the earlier route wins a tie.
// A rejection without causes means that no route matched at all (404, empty body).

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/http/reply.hpp"

namespace tavo::engine::http {

enum class RejectionKind {
    MethodNotAllowed,  // detail: the method the route at that path takes, when known
    InvalidHeader,     // detail: the header name
    MissingHeader,     // detail: the header name
    MissingCookie,     // detail: the cookie name
    InvalidQuery,      // detail: what the client got wrong, when it is told (else empty)
    LengthRequired,
    PayloadTooLarge,
    UnsupportedMediaType,
    FileOpenError,
    FilePermissionError,
    BodyReadError,         // detail: the transport error
    BodyDeserializeError,  // detail: the decoder's error
    CorsForbidden,         // detail: the reason
    MissingConnectionUpgrade,
    MissingExtension,
    BodyConsumedMultipleTimes,
    Custom,  // detail: the engine's own rejection name
};

struct RejectionCause {
    RejectionKind kind;
    std::string detail;

    [[nodiscard]] unsigned status() const;
    [[nodiscard]] std::string debug() const;
};

class Rejection {
  public:
    Rejection() = default;  // no route matched

    static Rejection not_found() { return {}; }
    // `allowed`: the method the route takes at the path the request named; the 405 lists the
    // methods of every such route in its Allow header.
    static Rejection method_not_allowed(std::string allowed = {}) {
        return Rejection(RejectionKind::MethodNotAllowed, std::move(allowed));
    }
    static Rejection invalid_header(std::string name);
    static Rejection missing_header(std::string name);
    static Rejection invalid_query(std::string reason = {}) {
        return Rejection(RejectionKind::InvalidQuery, std::move(reason));
    }
    static Rejection length_required() { return Rejection(RejectionKind::LengthRequired); }
    static Rejection payload_too_large() { return Rejection(RejectionKind::PayloadTooLarge); }
    static Rejection unsupported_media_type();
    static Rejection body_read_error(std::string error);
    static Rejection body_deserialize_error(std::string error);
    static Rejection cors_forbidden(std::string reason);
    static Rejection missing_connection_upgrade();
    static Rejection custom(std::string name);
    explicit Rejection(RejectionKind kind, std::string detail = {});

    [[nodiscard]] bool is_not_found() const { return causes_.empty(); }
    [[nodiscard]] const std::vector<RejectionCause>& causes() const { return causes_; }
    // Adds the causes of a later alternative.
    Rejection& combine(Rejection other);
    // The cause whose standard reply answers the request; nullptr when no route matched.
    [[nodiscard]] const RejectionCause* preferred() const;
    // Whether an engine rejection of that name is among the causes.
    [[nodiscard]] bool has_custom(std::string_view name) const;
    // The status of the standard reply.
    [[nodiscard]] unsigned status() const;
    // "Rejection(NotFound)", "Rejection(MethodNotAllowed)", "Rejection([A, B])".
    [[nodiscard]] std::string debug() const;
    // The methods the routes that refused a wrong method take, in their order, with HEAD
    // after GET: "GET, HEAD, PATCH".
    [[nodiscard]] std::string allowed_methods() const;
    // The HTTP layer's reply for a rejection that no handler turned into a reply.
    [[nodiscard]] Reply standard_reply() const;

  private:
    std::vector<RejectionCause> causes_;
};

// What a filter yields: the reply of a finished route, or a rejection.
class Outcome {
  public:
    Outcome(Reply reply) : v_(std::move(reply)) {}              // NOLINT
    Outcome(Rejection rejection) : v_(std::move(rejection)) {}  // NOLINT
    [[nodiscard]] bool is_reply() const { return v_.index() == 0; }
    Reply& reply() { return std::get<0>(v_); }
    Rejection& rejection() { return std::get<1>(v_); }

  private:
    std::variant<Reply, Rejection> v_;
};

}  // namespace tavo::engine::http
