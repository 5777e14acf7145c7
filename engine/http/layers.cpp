#include "engine/http/layers.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavo::engine::http {
namespace {

using base::log::Level;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kCorsTarget = "tavo_revera_engin::http::cors";
constexpr const char* kTraceTarget = "tavo_revera_engin::http::trace";

void log_fields(Level level, const char* target, std::string message, Fields fields) {
    if (base::log::enabled(level, target)) {
        base::log::write(level, target, std::move(message), std::move(fields));
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_visible_text(std::string_view value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
    }
    return true;
}

class CorsNode final : public FilterNode {
  public:
    CorsNode(BoxedFilter inner, std::shared_ptr<const CorsConfig> config)
        : inner_(std::move(inner)), config_(std::move(config)) {}

    // Not a coroutine: a request without an origin, most of them, goes on to the inner
    // filter without a frame of this layer's.
    boost::asio::awaitable<Outcome> apply(Request& request) const override {
        const auto origin = request.header("origin");
        if (!origin) return inner_.apply(request);
        if (request.method() == Method::Options) return settled(preflight(request, *origin));

        TAVO_TRACE(kCorsTarget, "origin header: \"{}\"", *origin);
        if (!config_->origin_allowed(*origin)) {
            return settled(Rejection::cors_forbidden("origin not allowed"));
        }
        return with_allowed_origin(inner_, request, std::string(*origin));
    }

    void describe(std::vector<RouteDescription>& out) const override { inner_.describe(out); }

  private:
    static boost::asio::awaitable<Outcome> with_allowed_origin(const BoxedFilter& inner,
                                                               Request& request,
                                                               std::string origin) {
        auto outcome = co_await inner.apply(request);
        if (outcome.is_reply()) {
            outcome.reply().set_header("access-control-allow-origin", std::move(origin));
        }
        co_return outcome;
    }

    Outcome preflight(const Request& request, std::string_view origin) const {
        if (!config_->origin_allowed(origin))
            return Rejection::cors_forbidden("origin not allowed");
        const auto method = request.header("access-control-request-method");
        if (!method) {
            TAVO_TRACE(kCorsTarget,
                       "preflight request missing access-control-request-method header");
            return Rejection::cors_forbidden("request-method not allowed");
        }
        if (!config_->method_allowed(*method)) {
            return Rejection::cors_forbidden("request-method not allowed");
        }
        if (const auto headers = request.header("access-control-request-headers")) {
            if (!is_visible_text(*headers)) return Rejection::cors_forbidden("header not allowed");
            std::size_t start = 0;
            while (start <= headers->size()) {
                auto comma = headers->find(',', start);
                if (comma == std::string_view::npos) comma = headers->size();
                if (!config_->header_allowed(trim(headers->substr(start, comma - start)))) {
                    return Rejection::cors_forbidden("header not allowed");
                }
                start = comma + 1;
            }
        }
        Reply reply = Reply::empty(200);
        reply.headers.emplace_back("access-control-allow-headers", config_->allow_headers_value);
        reply.headers.emplace_back("access-control-allow-methods", config_->allow_methods_value);
        reply.headers.emplace_back("access-control-allow-origin", std::string(origin));
        return reply;
    }

    BoxedFilter inner_;
    std::shared_ptr<const CorsConfig> config_;
};

class RecoveryNode final : public FilterNode {
  public:
    explicit RecoveryNode(BoxedFilter inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<Outcome> apply(Request& request) const override {
        auto outcome = co_await inner_.apply(request);
        if (outcome.is_reply()) co_return outcome;
        co_return handle_rejection(std::move(outcome.rejection()));
    }

    void describe(std::vector<RouteDescription>& out) const override { inner_.describe(out); }

  private:
    BoxedFilter inner_;
};

class HostCheckNode final : public FilterNode {
  public:
    explicit HostCheckNode(BoxedFilter inner) : inner_(std::move(inner)) {}
    // Not a coroutine: what passes goes on to the inner filter without a frame of its own.
    boost::asio::awaitable<Outcome> apply(Request& request) const override {
        // HTTP/1.1 allows one Host: with two, a proxy and this check could read different
        // ones, so such a request is malformed.
        std::size_t hosts = 0;
        for (const auto& [name, value] : request.headers())
            if (iequals(name, "host")) ++hosts;
        if (hosts > 1) return settled(Reply::text(400, "More than one Host header"));
        const auto host = request.header("host");
        if (!host || !is_loopback_host(*host)) {
            return settled(Reply::text(403, "Invalid Host header"));
        }
        return inner_.apply(request);
    }

    void describe(std::vector<RouteDescription>& out) const override { inner_.describe(out); }

  private:
    BoxedFilter inner_;
};

class SiteCheckNode final : public FilterNode {
  public:
    SiteCheckNode(BoxedFilter inner, std::shared_ptr<const CorsConfig> config)
        : inner_(std::move(inner)), config_(std::move(config)) {}
    // Not a coroutine: what passes goes on to the inner filter without a frame of its own.
    boost::asio::awaitable<Outcome> apply(Request& request) const override {
        // Programs send none of a page's headers, and are what most requests come from.
        if (sent_by_a_page(request)) {
            request.set_from_window(from_the_window(request, *config_));
            const auto site = request.header("sec-fetch-site");
            if (!request.from_window() && site && *site != "same-origin" && *site != "none") {
                TAVO_DEBUG(kCorsTarget, "refused a request marked {}", base::debug_quoted(*site));
                return settled(Rejection::cors_forbidden("cross-site request"));
            }
        }
        return inner_.apply(request);
    }

    void describe(std::vector<RouteDescription>& out) const override { inner_.describe(out); }

  private:
    BoxedFilter inner_;
    std::shared_ptr<const CorsConfig> config_;
};

// Compares without stopping at the first difference, so that the time a refusal takes
// tells nothing of how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Below this the token could be guessed by a page trying many.
constexpr std::size_t kWindowTokenMinLength = 32;

// Whether the request asks for what changed since the client's last reply: how a window
// follows a listing, many times a second while a scan runs.
bool follows_changes(const Request& request) {
    const auto query = request.query();
    if (!query || query->find("changed_since") == std::string_view::npos) return false;
    const auto since = QueryParams::parse(*query).get_string("filter[changed_since]");
    return since.ok() && since->has_value();
}

// A routine ask taking this long is logged at info like any other request.
constexpr std::chrono::milliseconds kSlowRoutineAsk{100};

class TracingNode final : public FilterNode {
  public:
    explicit TracingNode(BoxedFilter inner) : inner_(std::move(inner)) {}

    // The records before and after are made in functions of their own, so that the
    // coroutine's frame, taken for every request, holds little more than the outcome.
    boost::asio::awaitable<Outcome> apply(Request& request) const override {
        // A window following a scan asks for its listing's changes many times a second: at
        // info, those asks would fill the log and cost the engine a record, a line and a
        // breadcrumb each while it scans. They are written at debug, unless one fails or
        // takes long enough to be noticed.
        const bool routine = follows_changes(request);
        const auto started = std::chrono::steady_clock::now();
        received(request, routine);
        auto outcome = co_await inner_.apply(request);
        finished(request, outcome, routine, started);
        co_return outcome;
    }

    void describe(std::vector<RouteDescription>& out) const override { inner_.describe(out); }

  private:
    static void received(const Request& request, bool routine) {
        const Level routine_level = routine ? Level::Debug : Level::Info;
        {
            // Spans live on the thread, so the request span is entered only around the
            // records of this layer, never across a suspension. The fields are built only
            // for records that are written (the span may be what lets them through): most
            // requests write none.
            base::log::Span span(routine_level, "", "request");
            if (base::log::enabled(Level::Debug, kTraceTarget) ||
                base::log::enabled(routine_level, kTraceTarget)) {
                const Fields fields{
                    {"remote.addr", std::string(request.remote_addr())},
                    {"method", std::string(request.method_text())},
                    {"path", std::string(request.path())},
                    {"version", std::string(request.version())},
                    {"referer", std::string(request.header("referer").value_or(""))}};
                log_fields(Level::Debug, kTraceTarget, "received request", fields);
                log_fields(routine_level, kTraceTarget, "processing request", fields);
            }
        }
    }

    static void finished(const Request& request, Outcome& outcome, bool routine,
                         std::chrono::steady_clock::time_point started) {
        const bool rejected = !outcome.is_reply();
        const unsigned status = rejected ? outcome.rejection().status() : outcome.reply().status;
        Level level = Level::Info;
        const char* message = "finished processing with status";
        if (status >= 200 && status <= 299) {
            message = "finished processing with success";
            if (routine && std::chrono::steady_clock::now() - started < kSlowRoutineAsk)
                level = Level::Debug;
        } else if (status == 503) {
            // A service the build does not configure, or one that is down: said plainly to
            // the client, and not the engine's own failure.
            level = Level::Warn;
            message = "unable to serve request (service unavailable)";
        } else if (status >= 500 && status <= 599) {
            level = Level::Error;
            message = "unable to process request (internal error)";
        } else if (status >= 400 && status <= 499) {
            level = Level::Warn;
            message = "unable to serve request (client error)";
        }
        base::log::Span span(level == Level::Debug ? Level::Debug : Level::Info, "", "request");
        if (base::log::enabled(level, kTraceTarget)) {
            // The finish line names the request itself, so it reads on its own among the
            // lines of concurrent requests.
            Fields finish{{"status", std::to_string(status)}};
            if (rejected) finish.emplace_back("error", outcome.rejection().debug());
            finish.emplace_back("method", std::string(request.method_text()));
            finish.emplace_back("path", std::string(request.path()));
            log_fields(level, kTraceTarget, message, std::move(finish));
        }
    }

    BoxedFilter inner_;
};

class RateSignalNode final : public FilterNode {
  public:
    RateSignalNode(std::shared_ptr<ApiHitSender> sender, BoxedFilter group)
        : sender_(std::move(sender)), group_(std::move(group)) {}

    // No precheck: the instant is offered exactly once, when the request reaches this node
    // (apply is called only by a caller that awaits it at once). Not a coroutine, so that the
    // request goes on without a frame of this node's.
    boost::asio::awaitable<Outcome> apply(Request& request) const override {
        if (sender_ && !follows_changes(request))
            (void)sender_->try_send(std::chrono::steady_clock::now());
        return group_.apply(request);
    }

    // An ask for what changed since the window's last reply is how the window follows a
    // scan, answered from what the scan's commits already know: a scan that gave way to each
    // one would be held back by the very window that waits for it.
    void describe(std::vector<RouteDescription>& out) const override { group_.describe(out); }

  private:
    std::shared_ptr<ApiHitSender> sender_;
    BoxedFilter group_;
};

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    return ec == std::errc() && ptr == port.data() + port.size() && value <= 65535;
}

}  // namespace

std::string_view front_end_origin() { return TAVO_FRONT_END_ORIGIN; }

bool CorsConfig::origin_allowed(std::string_view origin) const {
    for (const auto& allowed : allowed_origins) {
        if (allowed == origin) return true;
    }
    return false;
}

bool CorsConfig::method_allowed(std::string_view method) const {
    for (const auto m : allowed_methods) {
        if (method_name(m) == method) return true;
    }
    return false;
}

bool CorsConfig::header_allowed(std::string_view name) const {
    for (const auto& allowed : allowed_headers) {
        if (iequals(allowed, name)) return true;
    }
    return false;
}

std::shared_ptr<const CorsConfig> build_cors_config(std::vector<std::string> allowed_origins,
                                                    std::string window_token) {
    auto config = std::make_shared<CorsConfig>();
    config->allowed_origins = std::move(allowed_origins);
    config->window_token = std::move(window_token);
    config->allowed_methods = {Method::Post, Method::Get, Method::Patch, Method::Delete,
                               Method::Put};
    config->allowed_headers = {"content-type"};
    config->allow_headers_value = "content-type";
    for (const auto m : config->allowed_methods) {
        if (!config->allow_methods_value.empty()) config->allow_methods_value += ", ";
        config->allow_methods_value += method_name(m);
    }
    return config;
}

BoxedFilter with_cors(BoxedFilter inner, std::shared_ptr<const CorsConfig> config) {
    return BoxedFilter(std::make_shared<const CorsNode>(std::move(inner), std::move(config)));
}

BoxedFilter with_rejection_recovery(BoxedFilter inner) {
    return BoxedFilter(std::make_shared<const RecoveryNode>(std::move(inner)));
}

bool is_loopback_host(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        const auto rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (!valid_port(port)) return false;
        }
        return name == "[::1]";
    }
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (!valid_port(port)) return false;
    }
    return name == "127.0.0.1" || iequals(name, "localhost");
}

BoxedFilter with_loopback_host_check(BoxedFilter inner) {
    return BoxedFilter(std::make_shared<const HostCheckNode>(std::move(inner)));
}

BoxedFilter with_request_tracing(BoxedFilter inner) {
    return BoxedFilter(std::make_shared<const TracingNode>(std::move(inner)));
}

bool ApiHitQueue::try_send(Instant instant) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(instant);
    return true;
}

std::optional<Instant> ApiHitQueue::try_recv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    const auto out = items_.front();
    items_.pop_front();
    return out;
}

std::size_t ApiHitQueue::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

void ApiHitQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
}

BoxedFilter request_rate_signal(std::shared_ptr<ApiHitSender> sender, BoxedFilter group) {
    return BoxedFilter(std::make_shared<const RateSignalNode>(std::move(sender), std::move(group)));
}

std::string window_token_from_environment() {
    const char* value = std::getenv(std::string(kWindowTokenVariable).c_str());
    if (value == nullptr || *value == '\0') return {};
    const std::string_view token(value);
    if (token.size() < kWindowTokenMinLength || !is_visible_text(token)) {
        TAVO_WARN(kCorsTarget,
                  "{} is not a token of at least {} visible characters; the window's images "
                  "are refused",
                  kWindowTokenVariable, kWindowTokenMinLength);
        return {};
    }
    return std::string(token);
}

bool from_the_window(const Request& request, const CorsConfig& config) {
    // A browser names the page's origin truthfully, and only the window's page has this one.
    if (const auto origin = request.header("origin")) {
        return !front_end_origin().empty() && *origin == front_end_origin() &&
               config.origin_allowed(*origin);
    }
    if (config.window_token.empty()) return false;
    const auto query = request.query();
    if (!query) return false;
    const auto token = QueryParams::parse(*query).get_string("_window");
    return token.ok() && token->has_value() && same_secret(**token, config.window_token);
}

BoxedFilter with_site_check(BoxedFilter inner, std::shared_ptr<const CorsConfig> config) {
    return BoxedFilter(std::make_shared<const SiteCheckNode>(std::move(inner), std::move(config)));
}

BoxedFilter wrap_route_tree(BoxedFilter tree, std::shared_ptr<const CorsConfig> cors) {
    return with_request_tracing(with_loopback_host_check(
        with_site_check(with_cors(with_rejection_recovery(std::move(tree)), cors), cors)));
}

}  // namespace tavo::engine::http
