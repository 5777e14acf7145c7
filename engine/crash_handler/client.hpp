#pragma once
// The engine's own crash-report client: the process-wide scope (user, extras, tags and the
// last breadcrumbs), events built as JSON, and a sender thread that posts them to the
// crash-report service. No vendor SDK is involved; the wire form is the service's
// envelope format.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::crash_handler {

using sentry_util::Level;

// The endpoint address: "<scheme>://<public key>@<host>[:<port>]/<project>".
struct Dsn {
    std::string scheme;
    std::string public_key;
    std::string host;  // with the port, if any
    std::string project_id;

    static base::Result<Dsn> parse(std::string_view text);
    [[nodiscard]] std::string envelope_url() const;
    [[nodiscard]] std::string auth_header(std::string_view client_name) const;
};

struct ClientOptions {
    std::string endpoint;  // empty: the client is disabled and sends nothing
    std::string release;
    std::string environment;
    std::size_t max_breadcrumbs = 100;
    std::chrono::milliseconds shutdown_timeout{2000};
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    bool verify_tls = true;
};

struct User {
    std::string id;
    std::string email;
    std::string username;
    std::string ip_address;
    friend bool operator==(const User&, const User&) = default;
};
nlohmann::json user_json(const User& user);
// The user's debug representation, as the crash-handler log line prints it.
std::string user_debug(const std::optional<User>& user);

struct Breadcrumb {
    std::string timestamp;  // RFC 3339
    std::string type = "default";
    std::string category;
    Level level = Level::Info;
    std::string message;
    nlohmann::json data = nlohmann::json::object();
};
nlohmann::json breadcrumb_json(const Breadcrumb& crumb);

// A change of the scope in its transferable form, so that the crash-reporter child can
// follow the engine's scope: {"op":"user"|"extra"|"remove_extra"|"tag"|"breadcrumb",...}.
using ScopeChange = nlohmann::json;

class Scope {
  public:
    explicit Scope(std::size_t max_breadcrumbs) : max_breadcrumbs_(max_breadcrumbs) {}
    void apply(const ScopeChange& change);
    // Adds the scope's user, extras, tags and breadcrumbs to an event.
    void apply_to_event(nlohmann::json& event) const;
    [[nodiscard]] nlohmann::json extras() const;

  private:
    mutable std::mutex mu_;
    std::size_t max_breadcrumbs_;
    nlohmann::json user_;  // null: none
    nlohmann::json extras_ = nlohmann::json::object();
    nlohmann::json tags_ = nlohmann::json::object();
    std::deque<nlohmann::json> breadcrumbs_;
};

// Where finished envelopes go. The HTTP sender posts them; tests record them.
class Transport {
  public:
    virtual ~Transport() = default;
    virtual void send(std::string envelope) = 0;
    // Waits at most `timeout` for queued envelopes to be sent; true when all of them
    // (since the last flush) reached the service.
    virtual bool flush(std::chrono::milliseconds timeout) = 0;
};

// Builds the envelope for one event, with an optional attachment.
struct Attachment {
    std::string filename;
    std::string content_type;
    std::string bytes;
};
std::string make_envelope(const nlohmann::json& event, const std::optional<Attachment>& attachment);

class Client final : public sentry_util::CrashReportClient {
  public:
    Client(ClientOptions options, std::shared_ptr<Transport> transport);

    [[nodiscard]] bool enabled() const override { return transport_ != nullptr; }
    base::Uuid capture_error(const base::Error& chain) override;
    base::Uuid capture_message(std::string_view message, Level level) override;
    // A fatal event for a failure that ends the process (an uncaught exception, a fatal
    // stop), with the calling thread's stack.
    base::Uuid capture_fatal(std::string_view message);
    // An event built by the caller (the crash-reporter's crash event), sent with the
    // scope and an optional attachment.
    base::Uuid capture_event(nlohmann::json event,
                             const std::optional<Attachment>& attachment = {});

    void set_user(const std::optional<User>& user);
    void set_extra(const std::string& key, const nlohmann::json& value);
    void remove_extra(const std::string& key);
    void add_breadcrumb(const Breadcrumb& crumb);
    // Applies a change that arrived from elsewhere (the engine's scope, in the child).
    void apply_scope_change(const ScopeChange& change);

    // Every scope change is also handed to this observer (the link to the child).
    void set_scope_observer(std::function<void(const ScopeChange&)> observer);

    [[nodiscard]] const ClientOptions& options() const { return options_; }
    [[nodiscard]] const Scope& scope() const { return scope_; }

    // Sends what is queued, waiting at most the shutdown time-out; true when everything
    // reached the service.
    bool close();

  private:
    void change_scope(const ScopeChange& change);
    nlohmann::json base_event(Level level) const;

    ClientOptions options_;
    std::shared_ptr<Transport> transport_;
    Scope scope_;
    std::mutex observer_mu_;
    std::function<void(const ScopeChange&)> observer_;
};

// Replaces secret values (keys named token or authorization) anywhere in a JSON value.
void redact_secrets(nlohmann::json& value);

}  // namespace tavo::engine::crash_handler
