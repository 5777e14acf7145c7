#pragma once
// Route filters. A route is a sequence of small filters joined by "and": each checks one
// thing about the request (method, a path segment, a header, the query, the body) and may
// extract a value; the first that fails rejects the route with its own cause. The values
// of all filters go to the handler in order, and the handler's outcome becomes the reply
// through reply_jsonapi_result. Routes and groups are joined by "or" into boxed filters:
// alternatives are tried in order, each from the same path position, and when all reject
// their rejections are combined.
//
//   BoxedFilter r = route(method(Method::Get), segment("projects"), param(), end())
//                       .to([](base::Uuid id) -> boost::asio::awaitable<RouteResult> { ... });

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "engine/http/error.hpp"
#include "engine/http/handlers.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/rejection.hpp"
#include "engine/http/request.hpp"

namespace tavo::engine::http {

// Where a route reads a path that the request names: the body, a query value, a JSON text
// in a query value, or a websocket message.
enum class PathPlace { Body, Query, QueryJson, Message };

// One member of a request that names a path on this machine, declared where its route is
// registered: where the route reads it, the name its refusal gives ("lrcat_paths[1]"), and a
// whole body, query or websocket message that puts a path there, "$P" standing for the path (a
// JSON string in a body, a message or a query's JSON text, a percent-encoded value in a query;
// a query's JSON text is percent-encoded after the "="). `missing_status` is
// the route's own answer to a well-formed path that names nothing; 0 where such a request would
// start real work (a project, an import, an index).
struct PathField {
    PathPlace place = PathPlace::Body;
    std::string_view field;
    std::string_view sample;
    unsigned missing_status = 0;
    // The field also takes a path relative to a folder the request names elsewhere; only an
    // absolute one is held to the check.
    bool takes_relative = false;
};

// A route as the table lists it.
struct RouteDescription {
    std::string method;  // "POST"
    std::string path;    // "/projects/{id}/movecopy"
    // What a request sends it: the headers of the exact value it needs (a body's media type
    // among them), and those the handler reads whatever their value.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> read_headers;
    bool websocket = false;
    std::vector<PathField> path_fields;
};

// A built filter: immutable, shared by every worker thread.
class FilterNode {
  public:
    virtual ~FilterNode() = default;
    // A synchronous first look: the rejection when the request is refused without waiting
    // for anything, nullopt when apply() has to run.
    virtual std::optional<Rejection> precheck(Request& request) const;
    virtual boost::asio::awaitable<Outcome> apply(Request& request) const = 0;
    // Appends the routes this filter holds, in the order requests try them; a layer around
    // other filters lists theirs.
    virtual void describe(std::vector<RouteDescription>& out) const;
    // The literal the next path segment must be for this filter to take a request, when that
    // is the first thing it looks at: a request naming any other segment is refused as not
    // found, so an "or" may leave the filter out for it. None when the filter may take, or
    // refuse otherwise, a request whatever that segment is.
    [[nodiscard]] virtual std::optional<std::string_view> leading_segment() const;
};

class BoxedFilter {
  public:
    BoxedFilter() = default;
    explicit BoxedFilter(std::shared_ptr<const FilterNode> node) : node_(std::move(node)) {}
    std::optional<Rejection> precheck(Request& request) const { return node_->precheck(request); }
    boost::asio::awaitable<Outcome> apply(Request& request) const { return node_->apply(request); }
    [[nodiscard]] const std::shared_ptr<const FilterNode>& node() const { return node_; }
    explicit operator bool() const { return node_ != nullptr; }
    void describe(std::vector<RouteDescription>& out) const {
        if (node_) node_->describe(out);
    }
    [[nodiscard]] std::optional<std::string_view> leading_segment() const {
        return node_ ? node_->leading_segment() : std::nullopt;
    }

  private:
    std::shared_ptr<const FilterNode> node_;
};

// Every route of `tree`, in the order requests try them.
std::vector<RouteDescription> describe_routes(const BoxedFilter& tree);

// An outcome already decided, as apply() returns one. A layer that only looks at the
// request before passing it on returns its inner filter's apply() itself, and this for the
// requests it answers: a coroutine of its own would take a frame from the allocator for
// every request, and frames of a kilobyte or more are served under the allocator's lock,
// which the server's event loops share.
boost::asio::awaitable<Outcome> settled(Outcome outcome);

// "or": tries `first`, then `second` from the same path position.
BoxedFilter or_(BoxedFilter first, BoxedFilter second);
// The left fold of "or" over the alternatives, in order.
BoxedFilter any_of(std::vector<BoxedFilter> alternatives);

// ---- filter blocks --------------------------------------------------------------------

enum class FilterKind { Method, Path, Other };
enum class FilterStatus { Pass, Reject, NeedBody };

struct MethodFilter {
    using Out = std::tuple<>;
    static constexpr FilterKind kind = FilterKind::Method;
    Method method;
    // A GET route answers HEAD as well: the server sends the reply's head without its body.
    [[nodiscard]] bool takes(Method requested) const {
        return requested == method || (method == Method::Get && requested == Method::Head);
    }
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
    void describe(RouteDescription& route) const {
        route.method = std::string(method_name(method));
    }
};

struct SegmentFilter {
    using Out = std::tuple<>;
    static constexpr FilterKind kind = FilterKind::Path;
    // Throws std::invalid_argument for a literal holding "/": a programming error.
    explicit SegmentFilter(std::string literal);
    std::string literal;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
    void describe(RouteDescription& route) const { route.path += "/" + literal; }
};

// A path segment read as a UUID (hyphenated, 32 hex digits, braced or urn:uuid:).
struct UuidParamFilter {
    using Out = std::tuple<base::Uuid>;
    static constexpr FilterKind kind = FilterKind::Path;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
    void describe(RouteDescription& route) const { route.path += "/{id}"; }
};

struct EndFilter {
    using Out = std::tuple<>;
    static constexpr FilterKind kind = FilterKind::Path;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
};

// Whether a browser made the request for a page: it carries an Origin, a Referer or any of
// the fetch metadata headers (Sec-Fetch-Site, -Mode, -Dest, -User). A program of the user
// (curl, a script, the desktop's own bridge) sends none of them.
bool sent_by_a_page(const Request& request);

// For a GET route with an effect (it stops, resumes, walks a folder or reads a file the
// request names): only the desktop window (as the site check found it) and the user's own
// programs reach it. A page of any site is refused with 403, since an <img> or <script> of
// another site sends no Origin for the CORS check to see.
struct WindowOrProgramFilter {
    using Out = std::tuple<>;
    static constexpr FilterKind kind = FilterKind::Other;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
};

// The header is present and equals the value byte for byte.
struct ExactHeaderFilter {
    using Out = std::tuple<>;
    static constexpr FilterKind kind = FilterKind::Other;
    std::string name;
    std::string value;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
    void describe(RouteDescription& route) const { route.headers.emplace_back(name, value); }
};

// The header's value as text (visible ASCII and tabs only).
struct TextHeaderFilter {
    using Out = std::tuple<std::string>;
    static constexpr FilterKind kind = FilterKind::Other;
    std::string name;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
    void describe(RouteDescription& route) const { route.read_headers.push_back(name); }
};

struct UuidHeaderFilter {
    using Out = std::tuple<base::Uuid>;
    static constexpr FilterKind kind = FilterKind::Other;
    std::string name;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
    void describe(RouteDescription& route) const { route.read_headers.push_back(name); }
};

// A Content-Length header is required and must not exceed the limit; checked before any
// body byte is read.
struct ContentLengthLimitFilter {
    using Out = std::tuple<>;
    static constexpr FilterKind kind = FilterKind::Other;
    std::uint64_t limit;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
};

// The most of the body the route reads (no Content-Length needed); a longer body is
// rejected as payload too large.
struct BodyLimitFilter {
    using Out = std::tuple<>;
    static constexpr FilterKind kind = FilterKind::Other;
    std::uint64_t limit;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
};

// The body read as a JSON:API document; the rejection "JsonApiBodyError" when it is not one.
struct JsonApiBodyFilter {
    using Out = std::tuple<JsonApiDocument>;
    static constexpr FilterKind kind = FilterKind::Other;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
};

// How strict a plain-JSON body filter is. The default keeps the content type to exactly
// application/json and lets a repeated member through (the last one wins); the plain request
// forms also take any "application/*+json" type and refuse a repeated member outright, so
// that a form never reads one key of two.
struct JsonBodyRules {
    bool plus_json_types = false;
    bool refuse_duplicate_keys = false;
};
inline constexpr JsonBodyRules kPlainFormBody{true, true};

// Whether a Content-Type value names JSON under the rules; an unparsable type does not.
bool is_json_content_type(std::string_view content_type, JsonBodyRules rules);

// The plain-JSON checks shared by json_body<T>(): content type (none counts as JSON), then
// the whole body parsed. Yields the parsed value.
FilterStatus read_json_body(Request& request, Json& value, Rejection& rejection,
                            JsonBodyRules rules = {});
void reject_json_body(std::string_view error, Rejection& rejection);

// A body type that reads itself from the parsed value, with the plain form texts.
template <typename T>
concept FromPlainJson = requires(const Json& j) {
    { T::from_json(j) } -> std::same_as<base::Result<T>>;
};

template <typename T>
struct JsonBodyFilter {
    using Out = std::tuple<T>;
    static constexpr FilterKind kind = FilterKind::Other;
    JsonBodyRules rules{};
    void describe(RouteDescription& route) const {
        route.headers.emplace_back("content-type", "application/json");
    }
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const {
        Json value;
        const auto status = read_json_body(request, value, rejection, rules);
        if (status != FilterStatus::Pass) return status;
        if constexpr (FromPlainJson<T>) {
            auto parsed = T::from_json(value);
            if (!parsed.ok()) {
                reject_json_body(parsed.error().message(), rejection);
                return FilterStatus::Reject;
            }
            out.emplace(std::move(*parsed));
        } else {
            try {
                out.emplace(value.template get<T>());
            } catch (const std::exception& e) {
                reject_json_body(e.what(), rejection);
                return FilterStatus::Reject;
            }
        }
        return FilterStatus::Pass;
    }
};

// Query strings, decoded as HTML forms do ("+" is a space, %XX escapes).
class QueryParams {
  public:
    static QueryParams parse(std::string_view text);
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& pairs() const {
        return pairs_;
    }
    // Readers for the structures routes decode: nullopt when the key is absent, an error
    // when its value does not read as that type or the key is given twice.
    [[nodiscard]] base::Result<std::optional<std::string>> get_string(std::string_view key) const;
    [[nodiscard]] base::Result<std::optional<bool>> get_bool(std::string_view key) const;
    [[nodiscard]] base::Result<std::optional<std::int64_t>> get_i64(std::string_view key) const;
    // Unsigned numbers: decimal digits, optionally after a "+" (sent as is or as %2B), at
    // most the type's largest value.
    [[nodiscard]] base::Result<std::optional<std::uint64_t>> get_u64(std::string_view key) const;
    [[nodiscard]] base::Result<std::optional<std::uint32_t>> get_u32(std::string_view key) const;
    [[nodiscard]] base::Result<std::optional<double>> get_f64(std::string_view key) const;
    [[nodiscard]] base::Result<std::optional<base::Uuid>> get_uuid(std::string_view key) const;
    // Turns an absent value into the error "missing field `{key}`".
    template <typename T>
    static base::Result<T> required(base::Result<std::optional<T>> value, std::string_view key) {
        if (!value.ok()) return std::move(value).error();
        if (!value->has_value()) return missing_field(key);
        return std::move(**value);
    }

  private:
    static base::Error missing_field(std::string_view key);
    base::Result<std::optional<std::string_view>> single(std::string_view key) const;
    // The value as decoded and as sent, for readers that tell "+" from a space.
    base::Result<std::optional<std::pair<std::string_view, std::string_view>>> single_raw(
        std::string_view key) const;
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::vector<std::string> raw_values_;  // parallel to pairs_, before decoding
};

template <typename T>
concept FromQuery = requires(const QueryParams& q) {
    { T::from_query(q) } -> std::same_as<base::Result<T>>;
};

// Logs and rejects an undecodable query; a missing query reads as an empty one. An error
// with status 400 is answered with its message after "Invalid query string: ".
std::string_view query_text_or_empty(const Request& request);
void reject_query(std::string_view query, const base::Error& error, Rejection& rejection);

template <FromQuery T>
struct QueryFilter {
    using Out = std::tuple<T>;
    static constexpr FilterKind kind = FilterKind::Other;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const {
        const auto text = query_text_or_empty(request);
        auto parsed = T::from_query(QueryParams::parse(text));
        if (!parsed.ok()) {
            reject_query(text, parsed.error(), rejection);
            return FilterStatus::Reject;
        }
        out.emplace(std::move(*parsed));
        return FilterStatus::Pass;
    }
};

// The query string as sent (the text after "?"), or "" when the request has none; for
// handlers that read the query themselves.
struct RawQueryFilter {
    using Out = std::tuple<std::string>;
    static constexpr FilterKind kind = FilterKind::Other;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection&) const {
        out.emplace(std::string(query_text_or_empty(request)));
        return FilterStatus::Pass;
    }
};

// The handle of a request that asks to become a websocket.
struct WsUpgrade {
    bool upgradable = false;  // false: nothing can take over the connection
};

struct WsUpgradeFilter {
    using Out = std::tuple<WsUpgrade>;
    static constexpr FilterKind kind = FilterKind::Other;
    FilterStatus apply(Request& request, std::optional<Out>& out, Rejection& rejection) const;
    void describe(RouteDescription& route) const { route.websocket = true; }
};

// Checks nothing: the paths the route's body, query or messages name, for the route table's
// description. Kept beside the route, so that the list of paths a request can name is the
// table itself.
struct PathFieldsFilter {
    using Out = std::tuple<>;
    static constexpr FilterKind kind = FilterKind::Other;
    std::span<const PathField> fields;
    FilterStatus apply(Request&, std::optional<Out>& out, Rejection&) const {
        out.emplace();
        return FilterStatus::Pass;
    }
    void describe(RouteDescription& route) const {
        route.path_fields.insert(route.path_fields.end(), fields.begin(), fields.end());
    }
};

template <typename T>
struct StateFilter {
    using Out = std::tuple<T>;
    static constexpr FilterKind kind = FilterKind::Other;
    T value;
    FilterStatus apply(Request&, std::optional<Out>& out, Rejection&) const {
        out.emplace(value);
        return FilterStatus::Pass;
    }
};

inline MethodFilter method(Method m) { return MethodFilter{m}; }
inline SegmentFilter segment(std::string literal) { return SegmentFilter(std::move(literal)); }
inline UuidParamFilter param() { return {}; }
inline WindowOrProgramFilter window_or_program() { return {}; }
inline EndFilter end() { return {}; }
inline ExactHeaderFilter exact_header(std::string name, std::string value) {
    return ExactHeaderFilter{std::move(name), std::move(value)};
}
// ("content-type", "application/vnd.api+json"), required by every route that reads a
// JSON:API body.
inline ExactHeaderFilter jsonapi_content_type() {
    return exact_header("content-type", std::string(kJsonApiMediaType));
}
inline TextHeaderFilter text_header(std::string name) { return TextHeaderFilter{std::move(name)}; }
inline UuidHeaderFilter uuid_header(std::string name) { return UuidHeaderFilter{std::move(name)}; }
inline ContentLengthLimitFilter content_length_limit(std::uint64_t limit) { return {limit}; }
inline BodyLimitFilter body_limit(std::uint64_t limit) { return {limit}; }
inline JsonApiBodyFilter jsonapi_document_body() { return {}; }
template <typename T>
JsonBodyFilter<T> json_body(JsonBodyRules rules = {}) {
    return JsonBodyFilter<T>{rules};
}
template <FromQuery T>
QueryFilter<T> query() {
    return {};
}
inline RawQueryFilter raw_query() { return {}; }
inline WsUpgradeFilter ws_upgrade() { return {}; }
inline PathFieldsFilter path_fields(std::span<const PathField> fields) { return {fields}; }
template <typename T>
StateFilter<std::decay_t<T>> state(T&& value) {
    return StateFilter<std::decay_t<T>>{std::forward<T>(value)};
}

// ---- routes ---------------------------------------------------------------------------

template <typename F>
concept RouteFilter =
    requires(const F& f, Request& r, std::optional<typename F::Out>& o, Rejection& j) {
        { f.apply(r, o, j) } -> std::same_as<FilterStatus>;
        { F::kind } -> std::convertible_to<FilterKind>;
    };

namespace detail {

template <typename Handler, typename... Fs>
class RouteNode final : public FilterNode {
  public:
    RouteNode(std::tuple<Fs...> filters, Handler handler)
        : filters_(std::move(filters)), handler_(std::move(handler)) {}

    std::optional<Rejection> precheck(Request& request) const override {
        Outs outs;
        Rejection rejection;
        if (run(request, outs, rejection, Indices{}) == FilterStatus::Reject) return rejection;
        return std::nullopt;
    }

    void describe(std::vector<RouteDescription>& out) const override {
        RouteDescription route;
        std::apply(
            [&route](const auto&... filter) {
                (
                    [&route](const auto& f) {
                        if constexpr (requires { f.describe(route); }) f.describe(route);
                    }(filter),
                    ...);
            },
            filters_);
        out.push_back(std::move(route));
    }

    [[nodiscard]] std::optional<std::string_view> leading_segment() const override {
        return leading<0>();
    }

    // Not a coroutine: the filters run at once, and only what waits (the handler, a body
    // still to be read) takes a coroutine frame, one that holds no more than it needs.
    boost::asio::awaitable<Outcome> apply(Request& request) const override {
        const auto start = request.path_pos();
        Outs outs;
        Rejection rejection;
        const auto status = run(request, outs, rejection, Indices{});
        if (status == FilterStatus::Reject) return settled(std::move(rejection));
        if (status == FilterStatus::NeedBody) return load_then_apply(request, start);
        return answer(std::move(outs));
    }

  private:
    using Outs = std::tuple<std::optional<typename Fs::Out>...>;
    using Indices = std::index_sequence_for<Fs...>;

    boost::asio::awaitable<Outcome> answer(Outs outs) const {
        RouteResult result = co_await call(std::move(outs), Indices{});
        co_return Outcome(reply_jsonapi_result(std::move(result)));
    }

    // Reads the body a filter asked for, then runs the filters again on it.
    boost::asio::awaitable<Outcome> load_then_apply(Request& request, std::size_t start) const {
        for (;;) {
            auto loaded = co_await request.load_body();
            if (!loaded.ok()) {
                TAVO_DEBUG("tavo_revera_engin::http", "aggregate error: {}",
                           loaded.error().message());
                if (loaded.error().status() == 413) {
                    co_return Outcome(Rejection::payload_too_large());
                }
                co_return Outcome(Rejection::body_read_error(loaded.error().message()));
            }
            request.set_path_pos(start);
            Outs outs;
            Rejection rejection;
            const auto status = run(request, outs, rejection, Indices{});
            if (status == FilterStatus::Reject) co_return Outcome(std::move(rejection));
            if (status == FilterStatus::NeedBody) continue;
            RouteResult result = co_await call(std::move(outs), Indices{});
            co_return Outcome(reply_jsonapi_result(std::move(result)));
        }
    }

    // Past the method filters (which, when wrong, leave the path filters to refuse any other
    // path as not found), a literal segment decides before anything else.
    template <std::size_t K>
    [[nodiscard]] std::optional<std::string_view> leading() const {
        if constexpr (K >= sizeof...(Fs)) {
            return std::nullopt;
        } else {
            using F = std::tuple_element_t<K, std::tuple<Fs...>>;
            if constexpr (std::is_same_v<F, MethodFilter>) {
                return leading<K + 1>();
            } else if constexpr (std::is_same_v<F, SegmentFilter>) {
                return std::string_view(std::get<K>(filters_).literal);
            } else {
                return std::nullopt;
            }
        }
    }

    template <std::size_t... I>
    FilterStatus run(Request& request, Outs& outs, Rejection& rejection,
                     std::index_sequence<I...>) const {
        FilterStatus status = FilterStatus::Pass;
        bool wrong_method = false;
        std::optional<Method> allowed;
        // After a wrong method only the path filters still run, so that the route answers
        // "method not allowed" for its own path and "not found" for any other.
        auto step = [&]<std::size_t K>() -> bool {
            const auto& filter = std::get<K>(filters_);
            using F = std::tuple_element_t<K, std::tuple<Fs...>>;
            if (wrong_method) {
                if constexpr (F::kind == FilterKind::Path) {
                    std::optional<typename F::Out> unused;
                    Rejection ignored;
                    if (filter.apply(request, unused, ignored) != FilterStatus::Pass) {
                        rejection = Rejection::not_found();
                        status = FilterStatus::Reject;
                        return false;
                    }
                }
                return true;
            }
            if constexpr (std::is_same_v<F, MethodFilter>) {
                // Most routes a request meets have another method: no rejection is built
                // for them, only for the route's own path below.
                if (!filter.takes(request.method())) {
                    wrong_method = true;
                    allowed = filter.method;
                } else {
                    std::get<K>(outs).emplace();
                }
                return true;
            }
            const auto s = filter.apply(request, std::get<K>(outs), rejection);
            if (s == FilterStatus::Pass) return true;
            if (s == FilterStatus::Reject && F::kind == FilterKind::Method) {
                wrong_method = true;
                return true;
            }
            status = s;
            return false;
        };
        (step.template operator()<I>() && ...);
        if (wrong_method && status == FilterStatus::Pass) {
            rejection = Rejection::method_not_allowed(allowed ? std::string(method_name(*allowed))
                                                              : std::string());
            status = FilterStatus::Reject;
        }
        return status;
    }

    template <std::size_t... I>
    auto call(Outs outs, std::index_sequence<I...>) const {
        return std::apply(
            [this](auto&&... values) {
                return handler_(std::forward<decltype(values)>(values)...);
            },
            std::tuple_cat(std::move(*std::get<I>(outs))...));
    }

    std::tuple<Fs...> filters_;
    Handler handler_;
};

}  // namespace detail

template <RouteFilter... Fs>
class RouteBuilder {
  public:
    explicit RouteBuilder(Fs... filters) : filters_(std::move(filters)...) {}

    // The handler takes the extracted values in order and returns an awaitable of anything
    // that converts to RouteResult (a Reply, an error, a base::Result<Reply>).
    template <typename Handler>
    BoxedFilter to(Handler handler) && {
        return BoxedFilter(std::make_shared<const detail::RouteNode<Handler, Fs...>>(
            std::move(filters_), std::move(handler)));
    }

  private:
    std::tuple<Fs...> filters_;
};

template <RouteFilter... Fs>
RouteBuilder<Fs...> route(Fs... filters) {
    return RouteBuilder<Fs...>(std::move(filters)...);
}

}  // namespace tavo::engine::http
