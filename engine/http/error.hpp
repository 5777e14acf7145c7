#pragma once
// Handler failures. An error chain is the engine's base::Error (outermost link first); a
// link that carries an HTTP status is an HttpError. An HttpError with no cause of its own is
// the chain's innermost error value; one placed on top of a cause is a context link. Only
// an innermost HttpError can add a JSON:API meta object to the error document.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "engine/http/reply.hpp"

namespace tavo::engine::http {

using Meta = nlohmann::ordered_json;

struct HttpError {
    unsigned status = 500;
    std::string message;
    std::shared_ptr<const Meta> meta;  // a JSON object, or null

    HttpError(unsigned status, std::string message);
    HttpError(unsigned status, std::string message, Meta meta);

    // "404 Not Found\n\tProject not found"
    [[nodiscard]] std::string debug() const;
    // The innermost error value of a chain.
    [[nodiscard]] base::Error to_error() const {
        return base::Error(message, static_cast<int>(status));
    }
};

// An error chain as a route handler returns it.
class RouteError {
  public:
    RouteError(base::Error error);  // NOLINT(google-explicit-constructor)
    RouteError(HttpError error);    // NOLINT(google-explicit-constructor)

    // Places a context message, or an HttpError as context, on top of the chain.
    [[nodiscard]] RouteError context(std::string message) &&;
    [[nodiscard]] RouteError context(const HttpError& error) &&;

    [[nodiscard]] const base::Error& error() const { return error_; }
    // The meta object of the innermost HttpError, when it has one.
    [[nodiscard]] const std::shared_ptr<const Meta>& meta() const { return meta_; }

  private:
    base::Error error_;
    std::shared_ptr<const Meta> meta_;
};

// The outcome of a route handler: a finished reply or an error chain.
class RouteResult {
  public:
    RouteResult(Reply reply) : v_(std::move(reply)) {}                    // NOLINT
    RouteResult(RouteError error) : v_(std::move(error)) {}               // NOLINT
    RouteResult(base::Error error) : v_(RouteError(std::move(error))) {}  // NOLINT
    RouteResult(HttpError error) : v_(RouteError(std::move(error))) {}    // NOLINT
    RouteResult(base::Result<Reply> result);                              // NOLINT

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    Reply& reply() { return std::get<0>(v_); }
    RouteError& error() { return std::get<1>(v_); }

  private:
    std::variant<Reply, RouteError> v_;
};

}  // namespace tavo::engine::http
