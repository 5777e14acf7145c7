#pragma once
// The layers around the route tree, outermost first: request tracing, the loopback Host
// check, CORS, rejection recovery; and the API hit signal in front of the first group.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/http/filter.hpp"

namespace tavo::engine::http {

// ---- CORS -----------------------------------------------------------------------------

// The origin the desktop application serves its front-end under (a setting of the
// build, the same for the desktop and the engine): the one origin the engine serves.
std::string_view front_end_origin();

struct CorsConfig {
    std::vector<std::string> allowed_origins;  // compared exactly
    std::vector<Method> allowed_methods;       // POST, GET, PATCH, DELETE, PUT
    std::vector<std::string> allowed_headers;  // content-type
    std::string allow_headers_value;           // "content-type"
    std::string allow_methods_value;           // the methods joined by ", "
    // The token the desktop window gave its engine (empty: none). The window's page loads
    // the engine's images by <img>, which its web view marks as cross-site and sends without
    // an Origin; the token in their `_window` query value is what tells them from another
    // site's.
    std::string window_token;

    [[nodiscard]] bool origin_allowed(std::string_view origin) const;
    [[nodiscard]] bool method_allowed(std::string_view method) const;
    [[nodiscard]] bool header_allowed(std::string_view name) const;
};

std::shared_ptr<const CorsConfig> build_cors_config(std::vector<std::string> allowed_origins,
                                                    std::string window_token = {});

// ---- the site check -------------------------------------------------------------------

// The variable through which the desktop hands its engine the window's token.
inline constexpr std::string_view kWindowTokenVariable = "TAVO_ENGINE_WINDOW_TOKEN";
// The token of that variable; empty when unset, or too short to be unguessable (which is
// logged).
std::string window_token_from_environment();

// Whether the request comes from the desktop window: its origin, or the window's token as
// the query's `_window` value.
bool from_the_window(const Request& request, const CorsConfig& config);

// Refuses with 403 what a browser marks as sent by a page of another site or origin
// (Sec-Fetch-Site other than "same-origin" or "none") unless the window sent it, and marks
// the window's requests for the routes that only the window and the user's programs may
// reach. A request without fetch metadata passes to the CORS check as before.
BoxedFilter with_site_check(BoxedFilter inner, std::shared_ptr<const CorsConfig> config);

// Answers preflights, refuses disallowed origins with 403 "CORS request forbidden: {}" and
// adds access-control-allow-origin to the replies of cross-origin requests. Requests
// without Origin pass untouched.
BoxedFilter with_cors(BoxedFilter inner, std::shared_ptr<const CorsConfig> config);

// ---- rejection recovery ---------------------------------------------------------------

// Gives every rejection of `inner` to handle_rejection.
BoxedFilter with_rejection_recovery(BoxedFilter inner);

// ---- loopback Host check --------------------------------------------------------------

// Whether a Host header value names this machine's loopback address: 127.0.0.1,
// localhost or [::1], with or without a port.
bool is_loopback_host(std::string_view host);
// Answers 403 "Invalid Host header" unless the Host header names a loopback host, so that
// pages of other sites cannot reach the engine through a rebound DNS name.
BoxedFilter with_loopback_host_check(BoxedFilter inner);

// ---- request tracing ------------------------------------------------------------------

// Logs the start and the finish of every request, with its status.
BoxedFilter with_request_tracing(BoxedFilter inner);

// ---- API hit signal -------------------------------------------------------------------

using Instant = std::chrono::steady_clock::time_point;

// The sending side of the API hit channel.
class ApiHitSender {
  public:
    virtual ~ApiHitSender() = default;
    // Offers one instant without waiting; false when it was dropped (full or closed).
    virtual bool try_send(Instant instant) = 0;
};

// A bounded queue of request instants (capacity 30 in the engine). Once closed, sends
// fail and nothing more is kept.
class ApiHitQueue final : public ApiHitSender {
  public:
    explicit ApiHitQueue(std::size_t capacity = 30) : capacity_(capacity) {}
    bool try_send(Instant instant) override;
    std::optional<Instant> try_recv();
    [[nodiscard]] std::size_t size() const;
    void close();

  private:
    mutable std::mutex mu_;
    std::deque<Instant> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

// Offers the arrival instant of every request to the API hit channel, then lets `group`
// filter the request. Never rejects anything itself.
BoxedFilter request_rate_signal(std::shared_ptr<ApiHitSender> sender, BoxedFilter group);

// ---- the whole tree -------------------------------------------------------------------

// tracing(host check(site check(CORS(recovery(tree))))): what the server runs.
BoxedFilter wrap_route_tree(BoxedFilter tree, std::shared_ptr<const CorsConfig> cors);

}  // namespace tavo::engine::http
