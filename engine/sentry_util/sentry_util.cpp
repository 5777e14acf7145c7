/*
 * Keeps one process-wide crash-report client behind a mutex and sends errors and messages to it.
 * Both capture functions take their own reference to the client first and call it after the lock
 * is released, so a slow send does not block a swap and a replaced client lives until the call
 * returns. Suppression is separate per-thread state, read from a token's reference count by the
 * filter that the client runs before sending.
 */
#include "engine/sentry_util/sentry_util.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace tavo::engine::sentry_util {
namespace {

constexpr const char* kTarget = "tavo_revera_engin";

std::mutex& client_mutex() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<CrashReportClient>& client_slot() {
    static std::shared_ptr<CrashReportClient> client;
    return client;
}

// One token per thread, made on first use; every guard is one more holder of it.
const std::shared_ptr<const int>& suppression_token() {
    thread_local const std::shared_ptr<const int> token = std::make_shared<const int>(0);
    return token;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            return "error";
        case Level::Fatal:
            return "fatal";
    }
    return "error";
}

std::shared_ptr<CrashReportClient> set_crash_report_client(
    std::shared_ptr<CrashReportClient> client) {
    std::lock_guard lock(client_mutex());
    // The old client is moved out to the caller, so its destructor cannot run while the mutex is
    // held.
    return std::exchange(client_slot(), std::move(client));
}

std::shared_ptr<CrashReportClient> crash_report_client() {
    std::lock_guard lock(client_mutex());
    return client_slot();
}

base::Uuid capture_error_event(const base::Error& chain) {
    const auto client = crash_report_client();
    if (!client || !client->enabled()) return base::Uuid::nil();
    return client->capture_error(chain);
}

base::Uuid capture_message_event(std::string_view message, Level level) {
    const auto client = crash_report_client();
    if (!client || !client->enabled()) return base::Uuid::nil();
    return client->capture_message(message, level);
}

SuppressionGuard::SuppressionGuard() : token_(suppression_token()) {}

// The thread's own token accounts for a count of 1 and each live guard adds one, so two nested
// guards give 3.
bool current_thread_suppressed() { return suppression_token().use_count() > 1; }

std::optional<nlohmann::json> before_send_filter(nlohmann::json event) {
    if (!current_thread_suppressed()) return event;
    TAVO_DEBUG(kTarget, "Suppressing Sentry event from thread with suppression flag");
    return std::nullopt;
}

}  // namespace tavo::engine::sentry_util
