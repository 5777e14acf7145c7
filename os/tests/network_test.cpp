#include "os/network.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavo::os {
namespace {

// Sends the given reports from its own thread, or drops its handler unsent.
class FakeMonitor : public NetworkPathMonitor {
  public:
    explicit FakeMonitor(std::vector<NetworkPath> reports, bool* cancelled)
        : reports_(std::move(reports)), cancelled_(cancelled) {}
    ~FakeMonitor() override {
        if (worker_.joinable()) worker_.join();
    }
    void start(std::function<void(const NetworkPath&)> cb) override {
        if (reports_.empty()) {
            held_ = std::move(cb);  // never reports; keeps the handler until cancelled
            return;
        }
        worker_ = std::thread([cb = std::move(cb), reports = reports_] {
            for (const auto& r : reports) cb(r);
        });
    }
    void cancel() override {
        held_ = nullptr;
        *cancelled_ = true;
    }

  private:
    std::vector<NetworkPath> reports_;
    bool* cancelled_;
    std::function<void(const NetworkPath&)> held_;
    std::thread worker_;
};

NetworkPathMonitorFactory fake(std::vector<NetworkPath> reports, bool* cancelled) {
    return [=] { return std::make_unique<FakeMonitor>(reports, cancelled); };
}

TEST(LowDataModeTest, AnswersFromTheFirstReport) {
    struct Case {
        std::vector<NetworkPath> reports;
        bool want;
    } cases[] = {
        {{{true, false}}, true},
        {{{false, true}}, true},
        {{{false, false}}, false},
        {{{false, false}, {true, true}}, false},
        {{{true, true}, {false, false}}, true},
    };
    for (const auto& c : cases) {
        bool cancelled = false;
        auto r = is_low_data_mode_blocking(fake(c.reports, &cancelled));
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(*r, c.want);
        EXPECT_TRUE(cancelled);
    }
}

TEST(LowDataModeTest, NoReportTimesOutAndStillCancels) {
    bool cancelled = false;
    auto r = is_low_data_mode_blocking(fake({}, &cancelled));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Timed out waiting for network path status");
    EXPECT_TRUE(cancelled);
}

TEST(LowDataModeTest, DroppedHandlerAndMissingMonitor) {
    class Dropper : public NetworkPathMonitor {
      public:
        void start(std::function<void(const NetworkPath&)>) override {}
        void cancel() override {}
    };
    auto dropped = is_low_data_mode_blocking([] { return std::make_unique<Dropper>(); });
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().message(), "Failed to receive network path status");

    auto none = is_low_data_mode([] { return std::unique_ptr<NetworkPathMonitor>(); }).get();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().chain(),
              "Failed to execute network status check: failed to create nw_path_monitor");

    auto linux_default = is_low_data_mode().get();
    ASSERT_TRUE(linux_default.ok());
    EXPECT_FALSE(*linux_default);
}

}  // namespace
}  // namespace tavo::os
