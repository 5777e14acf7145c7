/*
 * Turns what a route or a rejection left behind into the HTTP answer. For a failed route, one
 * status lookup over the error chain decides the log level, whether the failure is reported and
 * whether a body is written, and error_document then renders the chain itself. Rejections take a
 * separate path that answers a single kind and hands the others on.
 */
#include "engine/http/handlers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::http {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers";

std::string error_document(const RouteError& failure) {
    Json errors = Json::array();
    for (const base::Error* link = &failure.error(); link != nullptr; link = link->cause()) {
        Json object = Json::object();
        // Only the innermost link can be an HttpError value; an HttpError placed as context
        // decides the status but shows only its message.
        const bool innermost = link->cause() == nullptr;
        const auto status = innermost ? link->status() : std::nullopt;
        if (status) object["status"] = fmt::format("{:03}", *status);
        object["detail"] = link->message();
        // Meta rides only on the innermost object, and only if that link has a status of its own.
        // A chain that ends in a plain error therefore loses its meta here.
        if (status && failure.meta() && !failure.meta()->is_null())
            object["meta"] = *failure.meta();
        errors.push_back(std::move(object));
    }
    Json doc = Json::object();
    doc["errors"] = std::move(errors);
    std::string out;
    out.reserve(128);
    out += dump_compact(doc);
    return out;
}

}  // namespace

Reply reply_jsonapi_result(RouteResult result) {
    if (result.ok()) return std::move(result.reply());
    const RouteError& failure = result.error();
    const auto found = failure.error().status();
    const std::string joined = failure.error().chain();
    if (found && *found >= 200 && *found <= 299) {
        TAVO_DEBUG(kTarget, "Returning {}: {}", status_text(static_cast<unsigned>(*found)), joined);
    } else {
        TAVO_WARN(kTarget, "Returning Error: {}", joined);
    }
    // Other server errors, such as 503, are logged above but not reported.
    if (!found || *found == 500) (void)sentry_util::capture_error_event(failure.error());
    const unsigned status = found ? static_cast<unsigned>(*found) : 500;
    if (!status_allows_body(status)) return Reply::empty(status);
    return Reply::with_body(status, kJsonApiMediaType, error_document(failure));
}

Outcome handle_rejection(Rejection rejection) {
    const std::string debug = rejection.debug();
    base::log::Span span("rejection");
    // A not-found rejection is passed on even if it also carries the body error, so the fixed 400
    // never hides a missing route. The 400 case writes no warning here.
    if (rejection.is_not_found() || !rejection.has_custom(kJsonApiBodyError)) {
        if (base::log::enabled(base::log::Level::Warn, kTarget)) {
            base::log::write(base::log::Level::Warn, kTarget,
                             fmt::format("Request rejected: {}", debug), {{"err", debug}});
        }
        return Outcome(std::move(rejection));
    }
    return Outcome(
        Reply::with_body(400, kJsonApiMediaType, std::string(kJsonApiBodyErrorDocument)));
}

}  // namespace tavo::engine::http
