#include "engine/sentry_util/sentry_util.hpp"

#include <gtest/gtest.h>

namespace tavo::engine::sentry_util {
namespace {

class RecordingClient : public CrashReportClient {
  public:
    explicit RecordingClient(bool enabled) : enabled_(enabled) {}
    bool enabled() const override { return enabled_; }
    base::Uuid capture_error(const base::Error& chain) override {
        chains.push_back(chain.chain());
        return base::Uuid::new_v4();
    }
    std::vector<std::string> chains;

  private:
    bool enabled_;
};

TEST(CaptureErrorEvent, GoesNowhereWithoutAnEnabledClient) {
    set_crash_report_client(nullptr);
    EXPECT_TRUE(capture_error_event(base::Error("boom")).is_nil());

    auto disabled = std::make_shared<RecordingClient>(false);
    set_crash_report_client(disabled);
    EXPECT_TRUE(capture_error_event(base::Error("boom")).is_nil());
    EXPECT_TRUE(disabled->chains.empty());
    set_crash_report_client(nullptr);
}

TEST(CaptureErrorEvent, HandsTheWholeChainToAnEnabledClient) {
    auto client = std::make_shared<RecordingClient>(true);
    set_crash_report_client(client);
    const auto id = capture_error_event(base::Error("db locked").context("Failed to load project"));
    EXPECT_FALSE(id.is_nil());
    ASSERT_EQ(client->chains.size(), 1u);
    EXPECT_EQ(client->chains[0], "Failed to load project: db locked");
    EXPECT_EQ(set_crash_report_client(nullptr), client);
}

}  // namespace
}  // namespace tavo::engine::sentry_util
