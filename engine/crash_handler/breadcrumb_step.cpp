/*
 * Adapts the logging pipeline to the crash-report client. A log record is turned into a breadcrumb
 * by breadcrumb_from_record and stored through the shared client; a failure goes straight to the
 * client's capture_error. The client must not be null, because the step dereferences it without a
 * check.
 */
#include "engine/crash_handler/breadcrumb_step.hpp"

#include "base/time.hpp"

namespace tavo::engine::crash_handler {
namespace {

// Trace has no level of its own among breadcrumbs and becomes Debug; whatever is above Warn lands
// on Error.
Level breadcrumb_level(base::log::Level level) {
    switch (level) {
        case base::log::Level::Trace:
        case base::log::Level::Debug:
            return Level::Debug;
        case base::log::Level::Info:
            return Level::Info;
        case base::log::Level::Warn:
            return Level::Warning;
        default:
            return Level::Error;
    }
}

class BreadcrumbStep final : public util::tracing::CrashReportStep {
  public:
    explicit BreadcrumbStep(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    void add_breadcrumb(const base::log::Record& record) override {
        client_->add_breadcrumb(breadcrumb_from_record(record));
    }
    void capture_error(const base::Error& error) override { client_->capture_error(error); }

  private:
    std::shared_ptr<Client> client_;
};

}  // namespace

Breadcrumb breadcrumb_from_record(const base::log::Record& record) {
    Breadcrumb crumb;
    crumb.timestamp = base::format_rfc3339(record.time, true);
    crumb.type = "log";
    crumb.category = record.target;
    crumb.level = breadcrumb_level(record.level);
    crumb.message = record.message;
    // Assignment by name means that a field name occurring twice keeps its last value.
    for (const auto& [name, value] : record.fields) crumb.data[name] = value;
    return crumb;
}

std::shared_ptr<util::tracing::CrashReportStep> make_breadcrumb_step(
    std::shared_ptr<Client> client) {
    return std::make_shared<BreadcrumbStep>(std::move(client));
}

}  // namespace tavo::engine::crash_handler
