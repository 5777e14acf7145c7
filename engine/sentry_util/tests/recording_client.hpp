#pragma once
// A crash-report client that keeps the error chains it is given, and a scope that installs
// one for a test.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::sentry_util::testing {

class RecordingClient final : public CrashReportClient {
  public:
    explicit RecordingClient(bool enabled = true) : enabled_(enabled) {}
    bool enabled() const override { return enabled_; }
    base::Uuid capture_error(const base::Error& chain) override {
        std::lock_guard lock(mu_);
        reports_.push_back(chain.chain());
        return base::Uuid::new_v4();
    }
    // The chains captured, oldest first.
    std::vector<std::string> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }

  private:
    const bool enabled_;
    mutable std::mutex mu_;
    std::vector<std::string> reports_;
};

// Installs a RecordingClient for its lifetime.
class ScopedRecordingClient {
  public:
    ScopedRecordingClient()
        : client_(std::make_shared<RecordingClient>()),
          previous_(set_crash_report_client(client_)) {}
    ~ScopedRecordingClient() { set_crash_report_client(previous_); }
    ScopedRecordingClient(const ScopedRecordingClient&) = delete;
    ScopedRecordingClient& operator=(const ScopedRecordingClient&) = delete;
    RecordingClient* operator->() { return client_.get(); }

  private:
    std::shared_ptr<RecordingClient> client_;
    std::shared_ptr<CrashReportClient> previous_;
};

}  // namespace tavo::engine::sentry_util::testing
