#pragma once
// A crash-report client that keeps what it is given, installed for one test.

#include <mutex>
#include <string>
#include <vector>

#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::pre_edit::testing {

class RecordingClient final : public sentry_util::CrashReportClient {
  public:
    bool enabled() const override { return true; }
    base::Uuid capture_error(const base::Error& chain) override {
        std::lock_guard lock(mu_);
        reports_.push_back(chain.chain());
        return base::Uuid::new_v4();
    }
    std::vector<std::string> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> reports_;
};

// Installs a RecordingClient for its lifetime.
class ScopedRecordingClient {
  public:
    ScopedRecordingClient()
        : client_(std::make_shared<RecordingClient>()),
          previous_(sentry_util::set_crash_report_client(client_)) {}
    ~ScopedRecordingClient() { sentry_util::set_crash_report_client(previous_); }
    RecordingClient* operator->() { return client_.get(); }

  private:
    std::shared_ptr<RecordingClient> client_;
    std::shared_ptr<sentry_util::CrashReportClient> previous_;
};

}  // namespace tavo::engine::pre_edit::testing
