/*
 * Keeps the process-wide crash-report client in one mutex-guarded slot and forwards user and extra
 * changes to it. bind_client swaps the slot and then gives the same client to sentry_util. The
 * setters take their own shared pointer through bound_client, so a client that is unbound
 * meanwhile stays alive until the call ends.
 */
#include "engine/crash_handler/crash_handler.hpp"

#include <mutex>

#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::crash_handler {
namespace {

std::mutex& slot_mutex() {
    static std::mutex mu;
    return mu;
}

// The caller must hold slot_mutex for as long as it uses the returned reference.
std::shared_ptr<Client>& slot() {
    static auto* client = new std::shared_ptr<Client>();  // lives until exit
    return *client;
}

}  // namespace

std::shared_ptr<Client> bound_client() {
    std::lock_guard lock(slot_mutex());
    return slot();
}

std::shared_ptr<Client> bind_client(std::shared_ptr<Client> client) {
    std::shared_ptr<Client> previous;
    {
        std::lock_guard lock(slot_mutex());
        previous = std::exchange(slot(), client);
    }
    sentry_util::set_crash_report_client(std::move(client));
    return previous;
}

void CrashHandler::set_user(const std::optional<User>& user) {
    TAVO_DEBUG(kTarget, "CrashHandler::set_user: {}", user_debug(user));
    auto client = bound_client();
    if (!client) return;
    client->set_extra("is-user-set", user ? "yes" : "no");
    client->set_user(user);
}

void CrashHandler::set_extra_json(std::string_view key, std::optional<nlohmann::json> value,
                                  const std::string& error) {
    if (!value) {
        TAVO_WARN(kTarget, "CrashHandler::set_extra: value for '{}' did not encode: {}", key,
                  error);
    }
    // Checked first to spare the copy, the redaction and the dump when debug logging is off.
    if (base::log::enabled(base::log::Level::Debug, kTarget)) {
        std::string shown = "null";
        if (value) {
            auto redacted = *value;
            redact_secrets(redacted);
            shown = redacted.dump();
        }
        TAVO_DEBUG(kTarget, "CrashHandler::set_extra: {}={}", key, shown);
    }
    auto client = bound_client();
    if (!client) return;
    if (value) {
        client->set_extra(std::string(key), *value);
    } else {
        // Removing the key keeps a value set earlier from being reported as the current one.
        client->remove_extra(std::string(key));
    }
}

}  // namespace tavo::engine::crash_handler
