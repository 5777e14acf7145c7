/*
 * Builds the cloud session and carries each JSON:API request from its URL to the HTTP client. The
 * base URL and proxy are settled first, then checked and turned into two clients: one with default
 * headers and tracing, one plain. A request starts as a builder, collects its body and settings,
 * and gets its bearer token only at sending, after an optional wait for sign-in. Problems found
 * while building are stored in the request and surface when it is sent. Sign-in state lives in the
 * auth store, which the waiting functions subscribe to before they read it.
 */
#include "cloud/session.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cloud/app_version.hpp"
#include "cloud/request_tracing.hpp"
#include "cloud/url_ext.hpp"

#ifndef TAVO_CLOUD_API_HOST
// Defined only when the build has not set a host, so a value given on the compiler's command line
// wins.
#define TAVO_CLOUD_API_HOST ""
#endif

namespace tavo::cloud {
namespace {

constexpr const char* kBadBaseUrl = "Could not parse cloud API base URL (bad TAVO_AI_AWS_ENVIRO?)";

// Text that is not valid UTF-8 also counts as unset, so it is ignored without an error. The value
// is copied because the environment's own buffer may change later.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    // "VAR=" is how a launcher clears a setting it cannot remove: the same as no setting.
    if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Accepts only a full URL with a scheme and a host. Its errors blame the environment variable, so
// a caller with another source for the text has to replace that context.
base::Result<boost::urls::url> parse_base(const std::string& text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return base::Error(parsed.error().message()).context(kBadBaseUrl);
    if (parsed->encoded_host().empty()) return base::Error("empty host").context(kBadBaseUrl);
    // The parse result is only a view into the text; constructing a url from it makes a copy that
    // owns its characters.
    if (!parsed->encoded_path().empty()) return boost::urls::url(*parsed);
    // "https://host" is "https://host/": the path of a URL with a host is never empty.
    std::string with_path = fmt::format("{}://{}/", parsed->scheme(), parsed->encoded_authority());
    if (parsed->has_query()) with_path += "?" + std::string(parsed->encoded_query());
    if (parsed->has_fragment()) with_path += "#" + std::string(parsed->encoded_fragment());
    return boost::urls::url(with_path);
}

// Encodes byte by byte, so a character of several UTF-8 bytes becomes several escapes: "a é" gives
// a+%C3%A9. A literal plus sign is escaped as %2B, which keeps it apart from a space.
void form_encode(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

// Holds what both clients have in common. A proxy that does not parse is an error here and is not
// skipped, so no request quietly bypasses a proxy the user asked for.
base::Result<http::ClientOptions> cloud_client_options(const std::optional<std::string>& proxy,
                                                       const SessionOptions& options) {
    http::ClientOptions o;
    o.connect_timeout = options.connect_timeout;
    o.read_timeout = options.read_timeout;
    o.keepalive_idle = options.keepalive_idle;
    if (proxy) {
        auto parsed = http::parse_proxy_url(*proxy);
        if (!parsed.ok()) return std::move(parsed).error();
        o.proxy = std::string(parsed->buffer());
    }
    return o;
}

}  // namespace

// Goes by the kind of the transport error found in the error, not by its message, so the wording
// can change freely.
bool is_cloud_not_configured(const base::Error& error) {
    const TransportError* t = find_transport_error(error);
    return t != nullptr && t->kind == TransportError::Kind::NotConfigured;
}

std::string cloud_user_agent(std::string_view version) {
    return fmt::format(
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_16_0) AppleWebKit/537.36 (KHTML, like Gecko) "
        "com.tavo_core.select/{} Chrome/80.0.3987.163 Electron/8.5.5 Safari/537.36",
        version);
}

// -- Request builder ----------------------------------------------------------------------

RequestBuilder& RequestBuilder::header(std::string_view name, std::string value) {
    request_.headers.append(name, std::move(value));
    return *this;
}

RequestBuilder& RequestBuilder::query(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Returning early keeps the URL untouched; setting an empty query would still add a bare
    // question mark.
    if (pairs.empty()) return *this;
    std::string q = request_.url.has_query() ? std::string(request_.url.encoded_query()) : "";
    for (const auto& [name, value] : pairs) {
        // A separator is needed only when something is already there: a URL with a=1 and the pair
        // b, "x y" ends up with a=1&b=x+y.
        if (!q.empty()) q += '&';
        form_encode(q, name);
        q += '=';
        form_encode(q, value);
    }
    request_.url.set_encoded_query(q);
    return *this;
}

RequestBuilder& RequestBuilder::json(std::string serialized) {
    // A content type set earlier is kept, so call header() before json() when the body needs a
    // different one.
    if (!request_.headers.contains("content-type")) {
        request_.headers.append("content-type", "application/json");
    }
    request_.body = http::RequestBody::bytes(std::move(serialized));
    return *this;
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
    request_.body = http::RequestBody::bytes(std::move(bytes));
    return *this;
}

// The caller promises that the source yields exactly this many bytes.
RequestBuilder& RequestBuilder::stream(http::ChunkSource source, std::uint64_t length) {
    request_.body = http::RequestBody::stream(std::move(source), length);
    return *this;
}

RequestBuilder& RequestBuilder::limits(http::CallLimits limits) {
    request_.limits = limits;
    return *this;
}

RequestBuilder& RequestBuilder::fail(TransportError error) {
    // The first failure is kept, since later ones may only be its consequences.
    if (!request_.build_error) request_.build_error = std::move(error);
    return *this;
}

namespace {

constexpr const char* kTarget = "tavo_core_cloud::session";

// Adds the bearer token; fails the request when the token cannot be a header.
void authorize(http::Request& request, const AuthTri& credentials) {
    std::string value = "Bearer " + credentials.token;
    if (!http::is_valid_header_value(value)) {
        // An earlier build error keeps its place here too. The new message names the URL and the
        // header but leaves out the token.
        if (!request.build_error) {
            request.build_error =
                TransportError{TransportError::Kind::Builder, std::string(request.url.buffer()),
                               "invalid value of header authorization"};
        }
        return;
    }
    request.headers.append("authorization", std::move(value), true);
}

boost::asio::awaitable<void> signed_in(AuthStore auth) {
    // The subscription comes before the first look at the store; the other way round, a sign-in
    // that falls between the two could be missed and the wait might never end.
    auto changes = auth.subscribe();
    if (auth.get()) co_return;
    TAVO_INFO(kTarget, "Waiting for sign-in before calling the cloud service");
    // A change may also be something other than a sign-in, so the store is read again after each
    // one. A closed store ends the wait as well, so returning does not prove that a token exists.
    while (!auth.get()) {
        if (co_await base::async_changed(changes) == base::RecvStatus::Closed) co_return;
    }
}

boost::asio::awaitable<base::Result<http::Response>> send_request(
    std::shared_ptr<const http::ClientWithMiddleware> client, http::Request request,
    std::optional<AuthStore> auth, bool wait_for_sign_in) {
    // A request that fails before sending needs no token, and is not held for one.
    if (auth && !request.build_error) {
        if (wait_for_sign_in) co_await signed_in(*auth);
        // The credentials are read only after the wait, so the newest token goes out, and none is
        // added when the store is empty.
        if (auto credentials = auth->get()) authorize(request, *credentials);
    }
    co_return co_await client->execute(std::move(request));
}

}  // namespace

// Not a coroutine itself: the members are moved out at the call, not at the first resume. The
// builder is used up by this and must not be sent twice.
boost::asio::awaitable<base::Result<http::Response>> RequestBuilder::send() {
    // The request leaves the builder now, so the awaitable owns everything it needs.
    return send_request(std::move(client_), std::move(request_), std::move(auth_),
                        wait_for_sign_in_);
}

// -- Session ------------------------------------------------------------------------------

base::Result<Session> Session::from_env(const AuthStore& auth,
                                        const std::optional<std::string>& cloud_base_url,
                                        const std::optional<std::string>& proxy) {
    std::optional<boost::urls::url> base;
    // An explicit URL takes full precedence: if it is bad, the call fails and does not fall back
    // to the environment.
    if (cloud_base_url) {
        auto parsed = parse_base(*cloud_base_url);
        if (!parsed.ok()) {
            // The error is rebuilt from its root cause so that the message points to the
            // command-line flag and not to the environment variable.
            return base::Error(parsed.error().root_cause().message())
                .context("Could not parse cloud API base URL (bad --cloud-base-url?)");
        }
        base = std::move(*parsed);
    } else {
        std::optional<std::string> host = env_text("TAVO_AI_AWS_ENVIRO");
        if (!host && std::string_view(TAVO_CLOUD_API_HOST).empty() == false) {
            host = TAVO_CLOUD_API_HOST;
        }
        if (host) {
            // The setting is a bare host and always gets https. A plain-http loopback server can
            // therefore be reached only through the explicit URL.
            TAVO_TRY(base, parse_base("https://" + *host));
        }
    }
    SessionOptions options;
    options.wait_for_sign_in = true;
    return create(std::move(base), auth, proxy ? proxy : env_text("TAVO_AI_HTTP_PROXY"), options);
}

base::Result<Session> Session::create(std::optional<boost::urls::url> base_url,
                                      const AuthStore& auth,
                                      const std::optional<std::string>& proxy,
                                      const SessionOptions& options) {
    // No base URL is allowed and skips this check. The clients are still built, so a bad proxy
    // fails even for an unconfigured session.
    if (base_url) {
        const auto scheme = base_url->scheme_id();
        const bool allowed = scheme == boost::urls::scheme::https ||
                             (scheme == boost::urls::scheme::http && is_loopback_host(*base_url));
        if (!allowed) {
            return base::Error(fmt::format(
                "Cloud API base URL {} must use https (plain http only for a loopback host)",
                base_url->buffer()));
        }
    }

    // The JSON:API client.
    TAVO_TRY(http::ClientOptions json_options, cloud_client_options(proxy, options));
    json_options.default_headers.append("accept", "application/vnd.api.v2+json");
    json_options.default_headers.append("content-type", "application/vnd.api+json");
    const std::string agent = cloud_user_agent(app_version().value_or("0.0.0"));
    // The version becomes part of a header, so the finished text is checked before it is used.
    if (!http::is_valid_header_value(agent)) {
        return base::Error("failed to build the cloud HTTP client: invalid User-Agent header");
    }
    json_options.default_headers.append("user-agent", agent);
    json_options.limits = options.json_limits;
    TAVO_TRY(http::Client json_client, http::Client::build(std::move(json_options)));
    std::vector<std::shared_ptr<const http::Middleware>> chain{
        std::make_shared<const RequestTracing>()};
    auto client = std::make_shared<const http::ClientWithMiddleware>(std::move(json_client),
                                                                     std::move(chain));

    // The plain client: the same time-outs and proxy, nothing of the session's own.
    TAVO_TRY(http::ClientOptions plain_options, cloud_client_options(proxy, options));
    plain_options.suppress_default_accept = true;
    plain_options.limits = options.upload_limits;
    TAVO_TRY(http::Client plain, http::Client::build(std::move(plain_options)));

    return Session(std::move(base_url), std::move(client),
                   std::make_shared<const http::Client>(std::move(plain)), auth,
                   options.wait_for_sign_in);
}

// False for https on a loopback host as well as for an unconfigured session.
bool Session::talks_to_loopback() const {
    return base_url_ && base_url_->scheme_id() == boost::urls::scheme::http &&
           is_loopback_host(*base_url_);
}

boost::urls::url Session::api_root() const {
    if (!base_url_) return {};
    // The qualified name is needed: inside the class, plain api_root would find this member, which
    // takes no argument.
    return cloud::api_root(*base_url_);
}

RequestBuilder Session::request(std::string method, boost::urls::url url) const {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    if (!configured()) {
        // Nothing goes to a host nobody configured, and the bearer token least of all.
        RequestBuilder builder(client_, std::move(r));
        return std::move(builder.fail(TransportError{TransportError::Kind::NotConfigured,
                                                     std::nullopt, kCloudNotConfigured}));
    }
    // The token is the one at sending, which may be later than now.
    return RequestBuilder(client_, std::move(r), auth_, wait_for_sign_in_);
}

RequestBuilder Session::get_request(boost::urls::url url) const {
    return request("GET", std::move(url));
}
RequestBuilder Session::post_request(boost::urls::url url) const {
    return request("POST", std::move(url));
}
RequestBuilder Session::delete_request(boost::urls::url url) const {
    return request("DELETE", std::move(url));
}
RequestBuilder Session::patch_request(boost::urls::url url) const {
    return request("PATCH", std::move(url));
}

boost::asio::awaitable<void> Session::wait_for_sign_in() const {
    if (!wait_for_sign_in_ || !configured()) co_return;
    co_await signed_in(auth_);
}

// The stale value is a whole header such as "Bearer a", not just the token. Signing out makes the
// current header empty, which still counts as waiting; only "Bearer b" or another new value ends
// it with true. A closed store gives false.
boost::asio::awaitable<bool> Session::wait_for_new_sign_in(std::string stale) const {
    if (!wait_for_sign_in_ || !configured()) co_return false;
    auto changes = auth_.subscribe();
    TAVO_INFO(kTarget, "The service refused the sign-in; waiting for a new one");
    while (authorization_header() == stale || authorization_header().empty()) {
        if (co_await base::async_changed(changes) == base::RecvStatus::Closed) co_return false;
    }
    co_return true;
}

// Empty while signed out. Otherwise it has the same form that authorize() sends, which is what
// makes the comparison with a stale header work.
std::string Session::authorization_header() const {
    auto credentials = auth_.get();
    if (!credentials) return {};
    return "Bearer " + credentials->token;
}

}  // namespace tavo::cloud
