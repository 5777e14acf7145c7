#pragma once
// The logging pipeline's crash-report step: every record that passes the filter becomes a
// breadcrumb (secret fields arrive already redacted), and a failure of the logging set-up
// itself becomes an error report.

#include <memory>

#include "engine/crash_handler/client.hpp"
#include "engine/util/tracing/tracing.hpp"

namespace tavo::engine::crash_handler {

std::shared_ptr<util::tracing::CrashReportStep> make_breadcrumb_step(
    std::shared_ptr<Client> client);
Breadcrumb breadcrumb_from_record(const base::log::Record& record);

}  // namespace tavo::engine::crash_handler
