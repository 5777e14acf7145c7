/*
 * Turns errors, messages and fatal stops into JSON events and hands them to a transport as
 * envelopes. The capture methods start from base_event and meet in capture_event, which merges the
 * scope, redacts, filters, builds the envelope and sends it. The setters instead build a
 * ScopeChange, which change_scope applies to the local scope and then passes to the observer.
 * Scope state and observer have a mutex each, so changes and captures may come from different
 * threads.
 */
#include "engine/crash_handler/client.hpp"

#include <sys/utsname.h>

#include <utility>

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

#include "base/log.hpp"
#include "base/time.hpp"

namespace tavo::engine::crash_handler {
namespace {

// Events carry the OS facts of the machine they come from.
nlohmann::json os_context() {
    struct utsname u{};
    // A failed uname leaves the struct empty, so the event gets just the platform name.
    if (::uname(&u) != 0) return {{"name", "Linux"}};
    return {{"name", u.sysname}, {"kernel_version", u.release}, {"version", u.release}};
}

nlohmann::json current_stacktrace() {
    auto frames = nlohmann::json::array();
    const boost::stacktrace::stacktrace trace;
    // The service lists frames oldest first.
    for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
        nlohmann::json frame{
            {"instruction_addr",
             fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(it->address()))}};
        // Names and source positions are empty without symbol or debug information; the keys are
        // then left out instead of being sent blank.
        if (auto name = it->name(); !name.empty()) frame["function"] = name;
        if (auto file = it->source_file(); !file.empty()) {
            frame["filename"] = file;
            frame["lineno"] = it->source_line();
        }
        frames.push_back(std::move(frame));
    }
    return {{"frames", std::move(frames)}};
}

}  // namespace

// Cuts the text from left to right. If the part after the '@' is host:9000/prefix/42, the host
// becomes host:9000/prefix and the project 42.
base::Result<Dsn> Dsn::parse(std::string_view text) {
    const auto bad = [&](std::string_view why) {
        return base::Error(fmt::format("invalid crash-report endpoint: {}", why));
    };
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return bad("no scheme");
    Dsn dsn;
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "http" && dsn.scheme != "https")
        return bad("the scheme is not http or https");
    auto rest = text.substr(scheme_end + 3);
    const auto at = rest.find('@');
    if (at == std::string_view::npos || at == 0) return bad("no public key");
    auto key = rest.substr(0, at);
    // A key written as key:secret keeps just the part before the colon.
    if (const auto colon = key.find(':'); colon != std::string_view::npos)
        key = key.substr(0, colon);
    dsn.public_key = std::string(key);
    rest = rest.substr(at + 1);
    // Searching from the right makes the last segment the project and leaves a path prefix in the
    // host.
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return bad("no project");
    dsn.host = std::string(rest.substr(0, slash));
    dsn.project_id = std::string(rest.substr(slash + 1));
    if (dsn.project_id.empty() ||
        dsn.project_id.find_first_not_of("0123456789") != std::string::npos) {
        return bad("the project is not a number");
    }
    // The host is pasted into envelope_url as it stands, where a '?' or '#' would cut off the path
    // that follows.
    if (dsn.host.find_first_of(" \t\r\n?#") != std::string::npos) return bad("bad host");
    return dsn;
}

std::string Dsn::envelope_url() const {
    // A path before the project (a service behind a prefix) is kept.
    return fmt::format("{}://{}/api/{}/envelope/", scheme, host, project_id);
}

std::string Dsn::auth_header(std::string_view client_name) const {
    return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client_name,
                       public_key);
}

nlohmann::json user_json(const User& user) {
    nlohmann::json out{{"id", user.id}};
    if (!user.email.empty()) out["email"] = user.email;
    if (!user.username.empty()) out["username"] = user.username;
    if (!user.ip_address.empty()) out["ip_address"] = user.ip_address;
    return out;
}

// A user with just the id 7 prints as Some(User { id: Some("7"), email: None, username: None,
// ip_address: None }). The id is wrapped in Some even when it is empty, unlike the other three.
std::string user_debug(const std::optional<User>& user) {
    if (!user) return "None";
    return fmt::format(
        "Some(User {{ id: Some(\"{}\"), email: {}, username: {}, ip_address: {} }})", user->id,
        user->email.empty() ? "None" : fmt::format("Some(\"{}\")", user->email),
        user->username.empty() ? "None" : fmt::format("Some(\"{}\")", user->username),
        user->ip_address.empty() ? "None" : fmt::format("Some(\"{}\")", user->ip_address));
}

nlohmann::json breadcrumb_json(const Breadcrumb& crumb) {
    nlohmann::json out{{"timestamp", crumb.timestamp},
                       {"type", crumb.type},
                       {"level", sentry_util::level_name(crumb.level)},
                       {"message", crumb.message}};
    if (!crumb.category.empty()) out["category"] = crumb.category;
    if (!crumb.data.empty()) out["data"] = crumb.data;
    return out;
}

// A matching key has its whole value replaced, even an object or array, so nothing below it is
// visited. Other containers are searched recursively, and a bare scalar is left as it is.
void redact_secrets(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (base::log::is_secret_field(key)) {
                member = std::string(base::log::kRedacted);
            } else {
                redact_secrets(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) redact_secrets(item);
    }
}

// An unknown op is ignored, while a missing op, key or value throws from at(); the reporter's
// message loop catches that. The lock is released on a throw as well.
void Scope::apply(const ScopeChange& change) {
    const auto& op = change.at("op").get_ref<const std::string&>();
    std::lock_guard lock(mu_);
    if (op == "user") {
        // A missing value counts as null, and null is how the user is cleared.
        user_ = change.value("value", nlohmann::json());
    } else if (op == "extra") {
        // The right side is evaluated before the subscript, so a change without a value throws
        // before an empty entry can appear under the key.
        extras_[change.at("key").get<std::string>()] = change.at("value");
    } else if (op == "remove_extra") {
        extras_.erase(change.at("key").get<std::string>());
    } else if (op == "tag") {
        tags_[change.at("key").get<std::string>()] = change.at("value");
    } else if (op == "breadcrumb") {
        // With a limit of 0 nothing is stored. With a limit of 100, the 101st breadcrumb pushes
        // out the oldest.
        if (max_breadcrumbs_ == 0) return;
        breadcrumbs_.push_back(change.at("value"));
        while (breadcrumbs_.size() > max_breadcrumbs_) breadcrumbs_.pop_front();
    }
}

// A part that is set replaces the event's member of the same name as a whole; an empty part leaves
// the event's own member alone.
void Scope::apply_to_event(nlohmann::json& event) const {
    std::lock_guard lock(mu_);
    if (!user_.is_null()) event["user"] = user_;
    if (!extras_.empty()) event["extra"] = extras_;
    if (!tags_.empty()) event["tags"] = tags_;
    if (!breadcrumbs_.empty()) {
        event["breadcrumbs"] = {{"values", nlohmann::json(std::vector<nlohmann::json>(
                                               breadcrumbs_.begin(), breadcrumbs_.end()))}};
    }
}

nlohmann::json Scope::extras() const {
    // The copy is made under the lock, so the caller can read it while other threads change the
    // scope.
    std::lock_guard lock(mu_);
    return extras_;
}

std::string make_envelope(const nlohmann::json& event,
                          const std::optional<Attachment>& attachment) {
    // Invalid UTF-8 is replaced, because a strict dump would throw and lose the report. The text
    // is dumped once, so that the length below counts exactly the bytes appended.
    const auto event_text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out = nlohmann::json{{"event_id", event.value("event_id", "")},
                                     {"sent_at", base::format_rfc3339(base::now_utc(), true)}}
                          .dump();
    out += '\n';
    out += nlohmann::json{{"type", "event"}, {"length", event_text.size()}}.dump();
    out += '\n';
    out += event_text;
    out += '\n';
    if (attachment) {
        // The length covers the raw bytes without the closing line break, which lets an attachment
        // contain line breaks of its own.
        out += nlohmann::json{{"type", "attachment"},
                              {"length", attachment->bytes.size()},
                              {"filename", attachment->filename},
                              {"content_type", attachment->content_type},
                              {"attachment_type", "event.attachment"}}
                   .dump();
        out += '\n';
        out += attachment->bytes;
        out += '\n';
    }
    return out;
}

// The scope's limit is read from options_, since the parameter has already been moved from. This
// needs options_ to stay declared before scope_, because members are initialised in declaration
// order.
Client::Client(ClientOptions options, std::shared_ptr<Transport> transport)
    : options_(std::move(options)),
      transport_(std::move(transport)),
      scope_(options_.max_breadcrumbs) {}

nlohmann::json Client::base_event(Level level) const {
    return {{"event_id", base::Uuid::new_v4().to_simple()},
            {"timestamp", base::format_rfc3339(base::now_utc(), true)},
            {"platform", "native"},
            {"level", sentry_util::level_name(level)},
            {"release", options_.release},
            {"environment", options_.environment},
            {"contexts", {{"os", os_context()}}}};
}

// Returns nil when nothing was sent: there is no transport, or the filter dropped the event.
base::Uuid Client::capture_event(nlohmann::json event,
                                 const std::optional<Attachment>& attachment) {
    if (!transport_) return base::Uuid::nil();
    scope_.apply_to_event(event);
    // Redaction comes after the scope is merged, so that it also covers extras, tags and user
    // data, and before the filter sees the event.
    redact_secrets(event);
    auto filtered = sentry_util::before_send_filter(std::move(event));
    if (!filtered) return base::Uuid::nil();
    // An event whose id does not parse is still sent; the caller then gets nil.
    auto id = base::Uuid::parse(filtered->value("event_id", ""));
    transport_->send(make_envelope(*filtered, attachment));
    return id.ok() ? *id : base::Uuid::nil();
}

base::Uuid Client::capture_error(const base::Error& chain) {
    auto event = base_event(Level::Error);
    // The service shows the outermost error first, its causes after it.
    auto values = nlohmann::json::array();
    const auto messages = chain.messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        values.push_back({{"type", "Error"}, {"value", *it}});
    }
    event["exception"] = {{"values", std::move(values)}};
    return capture_event(std::move(event));
}

base::Uuid Client::capture_message(std::string_view message, Level level) {
    auto event = base_event(level);
    event["message"] = {{"formatted", std::string(message)}};
    return capture_event(std::move(event));
}

base::Uuid Client::capture_fatal(std::string_view message) {
    auto event = base_event(Level::Fatal);
    event["exception"] = {{"values",
                           {{{"type", "panic"},
                             {"value", std::string(message)},
                             {"mechanism", {{"type", "panic"}, {"handled", false}}},
                             {"stacktrace", current_stacktrace()}}}}};
    return capture_event(std::move(event));
}

// The local scope comes first: if apply throws on a malformed change, the observer never hears of
// it. The observer is copied under its lock and called outside it, so a slow observer does not
// block set_scope_observer, and one that calls it does not deadlock.
void Client::change_scope(const ScopeChange& change) {
    scope_.apply(change);
    std::function<void(const ScopeChange&)> observer;
    {
        std::lock_guard lock(observer_mu_);
        observer = observer_;
    }
    if (observer) observer(change);
}

void Client::set_user(const std::optional<User>& user) {
    // No user is sent as an explicit null, which clears the user here and at the observer.
    change_scope({{"op", "user"}, {"value", user ? user_json(*user) : nlohmann::json()}});
}

void Client::set_extra(const std::string& key, const nlohmann::json& value) {
    change_scope({{"op", "extra"}, {"key", key}, {"value", value}});
}

void Client::remove_extra(const std::string& key) {
    change_scope({{"op", "remove_extra"}, {"key", key}});
}

void Client::add_breadcrumb(const Breadcrumb& crumb) {
    auto value = breadcrumb_json(crumb);
    // Redacted before it is stored, so neither the scope nor the observer receives the secret
    // fields.
    redact_secrets(value);
    change_scope({{"op", "breadcrumb"}, {"value", std::move(value)}});
}

// Goes past the observer, so a change received from elsewhere is not passed on again.
void Client::apply_scope_change(const ScopeChange& change) { scope_.apply(change); }

void Client::set_scope_observer(std::function<void(const ScopeChange&)> observer) {
    std::lock_guard lock(observer_mu_);
    observer_ = std::move(observer);
}

// Without a transport nothing can be queued, so closing counts as a success.
bool Client::close() { return !transport_ || transport_->flush(options_.shutdown_timeout); }

}  // namespace tavo::engine::crash_handler
