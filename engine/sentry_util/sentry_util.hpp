#pragma once
// The engine's hook into the crash-report service. Start-up installs the client; until
// then (and whenever the client is disabled) reports go nowhere and yield the nil id.

#include <memory>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::engine::sentry_util {

// The transport behind capture_error_event. The crash-report set-up installs the real
// client; tests install a recording one.
class CrashReportClient {
  public:
    virtual ~CrashReportClient() = default;
    [[nodiscard]] virtual bool enabled() const = 0;
    // Builds one event from the error chain and queues it for sending; returns its id.
    virtual base::Uuid capture_error(const base::Error& chain) = 0;
};

// Installs the process-wide client (nullptr removes it) and returns the previous one.
std::shared_ptr<CrashReportClient> set_crash_report_client(
    std::shared_ptr<CrashReportClient> client);

// Reports an error chain. With no client, or a disabled one, nothing is sent and the
// nil id is returned. Never fails.
base::Uuid capture_error_event(const base::Error& chain);

}  // namespace tavo::engine::sentry_util
