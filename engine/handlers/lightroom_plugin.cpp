#include "engine/handlers/lightroom_plugin.hpp"

#include <boost/asio/awaitable.hpp>

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/http/json_reader.hpp"
#include "engine/http/reply.hpp"
#include "zivivuzev/messages.hpp"
#include "zivivuzev/plugin_installer.hpp"

namespace tavo::engine::handlers {

namespace asio = boost::asio;
using http::FilterKind;
using http::FilterStatus;
using http::Method;
using http::Rejection;
using http::Reply;
using http::Request;
using http::RouteResult;

namespace {

constexpr const char* kPluginTarget = "zivivuzev";
constexpr unsigned kErrorSamplingRate = 25;

struct LevelName {
    std::string_view upper;
    std::string_view lower;
    PluginLogLevel level;
};
constexpr LevelName kLevels[] = {{"Trace", "trace", PluginLogLevel::Trace},
                                 {"Debug", "debug", PluginLogLevel::Debug},
                                 {"Info", "info", PluginLogLevel::Info},
                                 {"Warn", "warn", PluginLogLevel::Warn},
                                 {"Error", "error", PluginLogLevel::Error}};

base::Result<PluginLogLevel> level_from_text(const std::string& text) {
    for (const auto& l : kLevels) {
        if (text == l.upper || text == l.lower) return l.level;
    }
    return base::Error(fmt::format(
        "unknown variant `{}`, expected one of `Trace`, `trace`, `Debug`, `debug`, `Info`, "
        "`info`, `Warn`, `warn`, `Error`, `error`",
        text));
}

base::Result<PluginLogLevel> read_level(const nlohmann::ordered_json& value) {
    if (value.is_string()) return level_from_text(value.get<std::string>());
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        return level_from_text(value.begin().key());
    return base::Error("invalid type for `level`: expected a level text");
}

base::log::Level engine_level(PluginLogLevel level) {
    switch (level) {
        case PluginLogLevel::Trace:
            return base::log::Level::Trace;
        case PluginLogLevel::Debug:
            return base::log::Level::Debug;
        case PluginLogLevel::Info:
            return base::log::Level::Info;
        case PluginLogLevel::Warn:
            return base::log::Level::Warn;
        case PluginLogLevel::Error:
            return base::log::Level::Error;
    }
    return base::log::Level::Info;
}

unsigned thread_draw() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<unsigned>(0, kErrorSamplingRate - 1)(generator);
}

// A body read with one of the plug-in document readers, after the JSON body checks every
// JSON route makes (content type, well-formed JSON); what the reader refuses rejects the
// request as an unreadable body.
template <typename T, base::Result<T> (*Read)(std::string_view)>
struct DocumentBody {
    using Out = std::tuple<T>;
    static constexpr FilterKind kind = FilterKind::Other;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const {
        http::Json ignored;
        const auto status = http::read_json_body(request, ignored, rejection);
        if (status != FilterStatus::Pass) return status;
        auto parsed = Read(request.body());
        if (!parsed.ok()) {
            http::reject_json_body(parsed.error().message(), rejection);
            return FilterStatus::Reject;
        }
        out.emplace(std::move(*parsed));
        return FilterStatus::Pass;
    }
};

// The installer's outcome, carried through the blocking pool as a value, so that a job
// that never finished stays apart from an install that failed.
struct InstallOutcome {
    base::Result<void> result;
};

template <typename Job>
asio::awaitable<RouteResult> run_installer(base::BlockingPool& pool, Job job, const char* name) {
    // Named before the co_await: some optimising compilers destroy the captures of a lambda written
    // inside a co_await expression twice.
    auto run = [job = std::move(job)]() mutable { return InstallOutcome{job()}; };
    auto outcome = co_await base::run_blocking(pool, std::move(run), name);
    if (!outcome.ok())
        co_return RouteResult(std::move(outcome).error().context("spawn blocking failed"));
    if (!outcome->result.ok()) co_return RouteResult(std::move(outcome->result).error());
    co_return RouteResult(Reply::empty(200));
}

Reply json_reply(base::Result<std::string> text) {
    if (!text.ok()) {
        TAVO_ERROR("tavo_revera_engin::handlers::lightroom_plugin", "reply::json error: {}",
                   text.error().chain());
        return Reply::empty(500);
    }
    return Reply::with_body(200, "application/json", std::move(*text));
}

}  // namespace

base::Result<LogMessage> read_log_message(std::string_view text) {
    auto parsed = http::read_json(text, true);
    if (!parsed.ok()) return std::move(parsed).error();
    const auto& doc = *parsed;
    const nlohmann::ordered_json* level = nullptr;
    const nlohmann::ordered_json* message = nullptr;
    if (doc.is_array()) {
        if (doc.size() != 2)
            return base::Error(fmt::format("invalid length {}, expected 2 elements", doc.size()));
        level = &doc[0];
        message = &doc[1];
    } else if (doc.is_object()) {
        auto l = doc.find("level");
        if (l == doc.end()) return base::Error("missing field `level`");
        auto m = doc.find("message");
        if (m == doc.end()) return base::Error("missing field `message`");
        level = &*l;
        message = &*m;
    } else {
        return base::Error("invalid type: expected struct LogMessage");
    }
    LogMessage out;
    TAVO_TRY(out.level, read_level(*level));
    if (!message->is_string()) return base::Error("invalid type for `message`: expected a string");
    out.message = message->get<std::string>();
    return out;
}

void log_plugin_message(const LogMessage& record, const SamplingDraw& draw) {
    TAVO_LOG(engine_level(record.level), kPluginTarget, "PLUGIN: {}", record.message);
    if (record.level != PluginLogLevel::Error) return;
    auto sink = analytics::analytics_sink();
    if (!sink) return;
    if ((draw ? draw() : thread_draw()) != 0) return;
    // The report carries its rate, so that counts can be scaled back up.
    (void)sink->send_event(
        "zivivuzev_error",
        nlohmann::json{{"error_message", record.message}, {"sampling_rate", kErrorSamplingRate}});
}

base::Result<HeartbeatQuery> HeartbeatQuery::from_query(const http::QueryParams& q) {
    HeartbeatQuery out;
    TAVO_TRY(auto timeout, q.get_u64("timeout"));
    if (timeout) out.timeout = *timeout;
    return out;
}

http::BoxedFilter lightroom_plugin_routes(LightroomPluginRoutes context) {
    using http::end;
    using http::method;
    using http::route;
    using http::segment;
    auto ctx = std::make_shared<const LightroomPluginRoutes>(std::move(context));
    using StateBody = DocumentBody<zivivuzev::LightroomState, &zivivuzev::read_state>;
    using AnswerBody = DocumentBody<zivivuzev::ZivivuzevResponseMessage, &zivivuzev::read_response>;
    using LogBody = DocumentBody<LogMessage, &read_log_message>;

    std::vector<http::BoxedFilter> routes;
    routes.push_back(route(method(Method::Post), segment("zivivuzev"), segment("heartbeat"), end(),
                           StateBody{}, http::query<HeartbeatQuery>())
                         .to([ctx](zivivuzev::LightroomState state,
                                   HeartbeatQuery query) -> asio::awaitable<RouteResult> {
                             auto broker = ctx->broker;
                             auto reply =
                                 co_await broker.handle_heartbeat(std::move(state), query.timeout);
                             if (!reply.ok()) co_return RouteResult(std::move(reply).error());
                             co_return RouteResult(json_reply(zivivuzev::write_request(*reply)));
                         }));
    routes.push_back(
        route(method(Method::Post), segment("zivivuzev"), segment("log"), end(), LogBody{})
            .to([ctx](LogMessage record) -> asio::awaitable<RouteResult> {
                log_plugin_message(record, ctx->draw);
                co_return RouteResult(Reply::empty(200));
            }));
    routes.push_back(
        route(method(Method::Post), segment("zivivuzev"), segment("message"), end(), AnswerBody{})
            .to([ctx](zivivuzev::ZivivuzevResponseMessage answer) -> asio::awaitable<RouteResult> {
                auto broker = ctx->broker;
                co_await broker.deliver_response(std::move(answer));
                co_return RouteResult(Reply::empty(200));
            }));
    routes.push_back(route(method(Method::Get), segment("zivivuzev"), segment("state"), end())
                         .to([ctx]() -> asio::awaitable<RouteResult> {
                             co_return RouteResult(json_reply(
                                 zivivuzev::write_state(ctx->broker.lightroom_state_snapshot())));
                         }));
    routes.push_back(route(method(Method::Post), segment("zivivuzev"), segment("install"), end())
                         .to([ctx]() -> asio::awaitable<RouteResult> {
                             if (!ctx->blocking)
                                 co_return RouteResult(filters::not_built("zivivuzev::install"));
                             auto install = ctx->install;
                             if (!install)
                                 install = [](std::uint16_t port) {
                                     return zivivuzev::install_plugin(port);
                                 };
                             auto job = [install, port = ctx->port] { return install(port); };
                             co_return co_await run_installer(*ctx->blocking, std::move(job),
                                                              "zivivuzev::install");
                         }));
    routes.push_back(route(method(Method::Post), segment("zivivuzev"), segment("uninstall"), end())
                         .to([ctx]() -> asio::awaitable<RouteResult> {
                             if (!ctx->blocking)
                                 co_return RouteResult(filters::not_built("zivivuzev::uninstall"));
                             auto uninstall = ctx->uninstall;
                             if (!uninstall)
                                 uninstall = [] { return zivivuzev::uninstall_plugin(); };
                             co_return co_await run_installer(*ctx->blocking, uninstall,
                                                              "zivivuzev::uninstall");
                         }));
    return http::any_of(std::move(routes));
}

}  // namespace tavo::engine::handlers
