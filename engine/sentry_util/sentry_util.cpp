#include "engine/sentry_util/sentry_util.hpp"

#include <mutex>
#include <utility>

namespace tavo::engine::sentry_util {
namespace {

std::mutex& client_mutex() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<CrashReportClient>& client_slot() {
    static std::shared_ptr<CrashReportClient> client;
    return client;
}

std::shared_ptr<CrashReportClient> current_client() {
    std::lock_guard lock(client_mutex());
    return client_slot();
}

}  // namespace

std::shared_ptr<CrashReportClient> set_crash_report_client(
    std::shared_ptr<CrashReportClient> client) {
    std::lock_guard lock(client_mutex());
    return std::exchange(client_slot(), std::move(client));
}

base::Uuid capture_error_event(const base::Error& chain) {
    const auto client = current_client();
    if (!client || !client->enabled()) return base::Uuid::nil();
    return client->capture_error(chain);
}

}  // namespace tavo::engine::sentry_util
