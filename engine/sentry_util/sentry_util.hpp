#pragma once
// The engine's hook into the crash-report service. Start-up installs the client; until
// then (and whenever the client is disabled) reports go nowhere and yield the nil id.
//
// Also the per-thread suppression switch: a thread that holds a SuppressionGuard does
// work whose errors are expected, and the events it captures itself are dropped by
// before_send_filter. The guard never affects other threads.

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::engine::sentry_util {

// Event levels of the crash-report service.
enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view level_name(Level level);  // "debug", "info", "warning", "error", "fatal"

// The transport behind capture_error_event. The crash-report set-up installs the real
// client; tests install a recording one.
class CrashReportClient {
  public:
    virtual ~CrashReportClient() = default;
    [[nodiscard]] virtual bool enabled() const = 0;
    // Builds one event from the error chain and queues it for sending; returns its id.
    virtual base::Uuid capture_error(const base::Error& chain) = 0;
    // One event carrying a plain message at `level`.
    virtual base::Uuid capture_message(std::string_view /*message*/, Level /*level*/) {
        return base::Uuid::nil();
    }
};

// Installs the process-wide client (nullptr removes it) and returns the previous one.
std::shared_ptr<CrashReportClient> set_crash_report_client(
    std::shared_ptr<CrashReportClient> client);
// The bound client, if any.
std::shared_ptr<CrashReportClient> crash_report_client();

// Reports an error chain. With no client, or a disabled one, nothing is sent and the
// nil id is returned. Never fails.
base::Uuid capture_error_event(const base::Error& chain);
// Reports a message at a level, under the same rules.
base::Uuid capture_message_event(std::string_view message, Level level);

// Holds the calling thread's suppression token for its lifetime. Guards nest: the thread
// stays suppressed until the last one is released. A guard must be released on the
// thread that took it.
class SuppressionGuard {
  public:
    SuppressionGuard();
    ~SuppressionGuard() = default;
    SuppressionGuard(const SuppressionGuard&) = delete;
    SuppressionGuard& operator=(const SuppressionGuard&) = delete;
    SuppressionGuard(SuppressionGuard&&) = delete;
    SuppressionGuard& operator=(SuppressionGuard&&) = delete;

  private:
    std::shared_ptr<const int> token_;
};

// True while at least one SuppressionGuard lives on the calling thread.
bool current_thread_suppressed();

// Run by the client on the capturing thread before an event is sent: the event
// unchanged, or nothing when the thread is suppressed (with a debug record).
std::optional<nlohmann::json> before_send_filter(nlohmann::json event);

}  // namespace tavo::engine::sentry_util
