/*
 * Turns the causes collected in a Rejection into one answer: a status, a reply for the client and
 * a debug text. Each cause maps to its status by kind, rank() turns that status into a priority,
 * and preferred() picks the winner that both status() and standard_reply() use, so the two agree.
 * The Allow list and the debug text walk all the causes instead, in the order combine() left them.
 * An empty cause list is a state of its own, answered with 404.
 */
#include "engine/http/rejection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tavo::engine::http {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::http";

// A wrong method gives way to every other cause.
int rank(const RejectionCause& cause) {
    // The status doubles as the priority, and 0 puts a wrong method below the lowest other status,
    // 400. Without this case 405 would beat 400 and 403, so a GET route refusing a POST would hide
    // the missing header that the POST route reported.
    return cause.kind == RejectionKind::MethodNotAllowed ? 0 : static_cast<int>(cause.status());
}

std::string dquoted(std::string_view text) { return fmt::format("\"{}\"", text); }

}  // namespace

// There is no default label, so a compiler can warn when a new kind has no status here. The number
// also feeds rank(): changing it changes which cause wins, not just the code sent.
unsigned RejectionCause::status() const {
    switch (kind) {
        case RejectionKind::MethodNotAllowed:
            return 405;
        case RejectionKind::InvalidHeader:
        case RejectionKind::MissingHeader:
        case RejectionKind::MissingCookie:
        case RejectionKind::InvalidQuery:
        case RejectionKind::BodyReadError:
        case RejectionKind::BodyDeserializeError:
        case RejectionKind::MissingConnectionUpgrade:
            return 400;
        case RejectionKind::LengthRequired:
            return 411;
        case RejectionKind::PayloadTooLarge:
            return 413;
        case RejectionKind::UnsupportedMediaType:
            return 415;
        case RejectionKind::FilePermissionError:
        case RejectionKind::CorsForbidden:
            return 403;
        case RejectionKind::FileOpenError:
        case RejectionKind::MissingExtension:
        case RejectionKind::BodyConsumedMultipleTimes:
        case RejectionKind::Custom:
            return 500;
    }
    // Reached only when kind holds a value outside the enumerators.
    return 500;
}

std::string RejectionCause::debug() const {
    switch (kind) {
        // The details of this kind and of InvalidQuery are left out here; they show up in the
        // Allow header and in the reply text instead.
        case RejectionKind::MethodNotAllowed:
            return "MethodNotAllowed";
        case RejectionKind::InvalidHeader:
            // Doubled braces are fmt's escape for literal ones: the detail range gives
            // InvalidHeader { name: "range" }.
            return fmt::format("InvalidHeader {{ name: {} }}", dquoted(detail));
        case RejectionKind::MissingHeader:
            return fmt::format("MissingHeader {{ name: {} }}", dquoted(detail));
        case RejectionKind::MissingCookie:
            return fmt::format("MissingCookie {{ name: {} }}", dquoted(detail));
        case RejectionKind::InvalidQuery:
            return "InvalidQuery";
        case RejectionKind::LengthRequired:
            return "LengthRequired";
        case RejectionKind::PayloadTooLarge:
            return "PayloadTooLarge";
        case RejectionKind::UnsupportedMediaType:
            return "UnsupportedMediaType";
        case RejectionKind::FileOpenError:
            return "FileOpenError";
        case RejectionKind::FilePermissionError:
            return "FilePermissionError";
        case RejectionKind::BodyReadError:
            return fmt::format("BodyReadError({})", dquoted(detail));
        case RejectionKind::BodyDeserializeError:
            return fmt::format("BodyDeserializeError({})", dquoted(detail));
        case RejectionKind::CorsForbidden:
            return fmt::format("CorsForbidden({})", dquoted(detail));
        case RejectionKind::MissingConnectionUpgrade:
            return "MissingConnectionUpgrade";
        case RejectionKind::MissingExtension:
            return "MissingExtension";
        case RejectionKind::BodyConsumedMultipleTimes:
            return "BodyConsumedMultipleTimes";
        case RejectionKind::Custom:
            // The name stands bare, without quotes or a kind in front, so a single custom cause
            // prints as Rejection(name).
            return detail;
    }
    return detail;
}

// Starts with exactly one cause even when detail is empty, so a rejection built here does not
// count as is_not_found(); that state comes from the default constructor.
Rejection::Rejection(RejectionKind kind, std::string detail) {
    causes_.push_back(RejectionCause{kind, std::move(detail)});
}

Rejection Rejection::invalid_header(std::string name) {
    return Rejection(RejectionKind::InvalidHeader, std::move(name));
}
Rejection Rejection::missing_header(std::string name) {
    return Rejection(RejectionKind::MissingHeader, std::move(name));
}
Rejection Rejection::unsupported_media_type() {
    return Rejection(RejectionKind::UnsupportedMediaType);
}
Rejection Rejection::body_read_error(std::string error) {
    return Rejection(RejectionKind::BodyReadError, std::move(error));
}
Rejection Rejection::body_deserialize_error(std::string error) {
    return Rejection(RejectionKind::BodyDeserializeError, std::move(error));
}
Rejection Rejection::cors_forbidden(std::string reason) {
    return Rejection(RejectionKind::CorsForbidden, std::move(reason));
}
Rejection Rejection::missing_connection_upgrade() {
    return Rejection(RejectionKind::MissingConnectionUpgrade);
}
Rejection Rejection::custom(std::string name) {
    return Rejection(RejectionKind::Custom, std::move(name));
}

// Appends after the existing causes, because their order decides ties in preferred() and the order
// of methods in Allow. Combining with an empty rejection changes nothing, so a route that did not
// match leaves no trace.
Rejection& Rejection::combine(Rejection other) {
    causes_.insert(causes_.end(), std::make_move_iterator(other.causes_.begin()),
                   std::make_move_iterator(other.causes_.end()));
    return *this;
}

// Causes with the statuses 405, 400, 415 and 400 rank 0, 400, 415 and 400, so the 415 is returned.
// The pointer leads into causes_ and may dangle once combine() has grown the vector.
const RejectionCause* Rejection::preferred() const {
    const RejectionCause* best = nullptr;
    for (const auto& cause : causes_) {
        // Strictly greater, so a later cause of equal rank does not replace an earlier one. The
        // null test must come first, as the first cause has nothing to be compared with.
        if (best == nullptr || rank(cause) > rank(*best)) best = &cause;
    }
    return best;
}

// Looks at every cause, not just the preferred one, since a custom cause can lose a tie to an
// earlier 500 such as MissingExtension. The name must match exactly, case included.
bool Rejection::has_custom(std::string_view name) const {
    for (const auto& cause : causes_) {
        if (cause.kind == RejectionKind::Custom && cause.detail == name) return true;
    }
    return false;
}

unsigned Rejection::status() const {
    const auto* cause = preferred();
    return cause == nullptr ? 404 : cause->status();
}

std::string Rejection::debug() const {
    if (causes_.empty()) return "Rejection(NotFound)";
    if (causes_.size() == 1) return fmt::format("Rejection({})", causes_[0].debug());
    std::string list;
    for (const auto& cause : causes_) {
        if (!list.empty()) list += ", ";
        list += cause.debug();
    }
    return fmt::format("Rejection([{}])", list);
}

// Collects distinct methods in first-seen order: causes for GET, PATCH and GET give "GET, HEAD,
// PATCH", the second GET adding nothing. The result is empty when no cause names a method. The
// views point into causes_ or at a literal, so they hold while this method runs.
std::string Rejection::allowed_methods() const {
    std::vector<std::string_view> methods;
    const auto add = [&](std::string_view method) {
        if (std::find(methods.begin(), methods.end(), method) == methods.end())
            methods.push_back(method);
    };
    for (const auto& cause : causes_) {
        if (cause.kind != RejectionKind::MethodNotAllowed || cause.detail.empty()) continue;
        add(cause.detail);
        // A GET route answers HEAD too.
        if (cause.detail == "GET") add("HEAD");
    }
    std::string out;
    for (const auto method : methods) {
        if (!out.empty()) out += ", ";
        out += method;
    }
    return out;
}

// Answers from the preferred cause alone, except that the Allow header gathers methods from all of
// them. As a wrong method ranks last, the 405 branch runs only when every cause is a wrong method.
// Details go into the body as given, so text passed to the factories for these kinds can reach the
// client.
Reply Rejection::standard_reply() const {
    const auto* cause = preferred();
    if (cause == nullptr) return Reply::empty(404);
    const unsigned status = cause->status();
    switch (cause->kind) {
        case RejectionKind::MethodNotAllowed: {
            // A 405 says what the path takes (an empty list where no route tells).
            Reply reply = Reply::text(status, "HTTP method not allowed");
            reply.set_header("allow", allowed_methods());
            return reply;
        }
        case RejectionKind::InvalidHeader:
            return Reply::text(status,
                               fmt::format("Invalid request header {}", dquoted(cause->detail)));
        case RejectionKind::MissingHeader:
            return Reply::text(status,
                               fmt::format("Missing request header {}", dquoted(cause->detail)));
        case RejectionKind::MissingCookie:
            return Reply::text(status,
                               fmt::format("Missing request cookie {}", dquoted(cause->detail)));
        case RejectionKind::InvalidQuery:
            // Without a reason the text ends here, rather than in a colon with nothing after it.
            if (cause->detail.empty()) return Reply::text(status, "Invalid query string");
            return Reply::text(status, fmt::format("Invalid query string: {}", cause->detail));
        case RejectionKind::LengthRequired:
            return Reply::text(status, "A content-length header is required");
        case RejectionKind::PayloadTooLarge:
            return Reply::text(status, "The request payload is too large");
        case RejectionKind::UnsupportedMediaType:
            return Reply::text(status, "The request's content-type is not supported");
        case RejectionKind::FileOpenError:
            return Reply::text(status, "file open error");
        case RejectionKind::FilePermissionError:
            return Reply::text(status, "file perimission error");
        case RejectionKind::BodyReadError:
            return Reply::text(status, fmt::format("Request body read error: {}", cause->detail));
        case RejectionKind::BodyDeserializeError:
            return Reply::text(status,
                               fmt::format("Request body deserialize error: {}", cause->detail));
        case RejectionKind::CorsForbidden:
            return Reply::text(status, fmt::format("CORS request forbidden: {}", cause->detail));
        case RejectionKind::MissingConnectionUpgrade:
            return Reply::text(status, "Connection header did not include 'upgrade'");
        case RejectionKind::MissingExtension:
            return Reply::text(status, "Missing request extension");
        case RejectionKind::BodyConsumedMultipleTimes:
            return Reply::text(status, "Request body consumed multiple times");
        case RejectionKind::Custom:
            TAVO_ERROR(kTarget, "unhandled custom rejection, returning 500 response: {}",
                       cause->debug());
            return Reply::text(status, fmt::format("Unhandled rejection: {}", cause->debug()));
    }
    return Reply::empty(500);
}

}  // namespace tavo::engine::http
