/*
 * Builds and converts the error chains that route handlers return. An HttpError that starts a
 * chain gives it both status and meta; links placed on top wrap only the base::Error.
 */
#include "engine/http/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavo::engine::http {

HttpError::HttpError(unsigned status, std::string message)
    : status(status), message(std::move(message)) {}

HttpError::HttpError(unsigned status, std::string message, Meta meta)
    : status(status),
      message(std::move(message)),
      meta(std::make_shared<const Meta>(std::move(meta))) {}

std::string HttpError::debug() const {
    return fmt::format("{:03} {}\n\t{}", status, reason_phrase(status), message);
}

RouteError::RouteError(base::Error error) : error_(std::move(error)) {}

RouteError::RouteError(HttpError error) : error_(error.to_error()), meta_(std::move(error.meta)) {}

RouteError RouteError::context(std::string message) && {
    RouteError out(std::move(error_).context(std::move(message)));
    // The constructor used above leaves meta_ null, so the innermost meta must be carried over by
    // hand or it would be lost.
    out.meta_ = std::move(meta_);
    return out;
}

RouteError RouteError::context(const HttpError& error) && {
    RouteError out(
        std::move(error_).context(error.message).with_status(static_cast<int>(error.status)));
    // The chain's own meta is kept; `error.meta` is ignored, because a context link adds none.
    out.meta_ = std::move(meta_);
    return out;
}

RouteResult::RouteResult(base::Result<Reply> result)
    : v_(result.ok() ? std::variant<Reply, RouteError>(std::move(result).value())
                     : std::variant<Reply, RouteError>(RouteError(std::move(result).error()))) {}

}  // namespace tavo::engine::http
