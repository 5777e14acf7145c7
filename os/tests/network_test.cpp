#include "os/network.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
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
}

TEST(LowDataModeTest, NetworkManagersMeteredValuesMapToExpensive) {
    const struct {
        std::uint32_t metered;
        bool expensive;
    } cases[] = {{kMeteredUnknown, false}, {kMeteredYes, true},      {kMeteredNo, false},
                 {kMeteredGuessYes, true}, {kMeteredGuessNo, false}, {99, false}};
    for (const auto& c : cases) {
        const auto path = path_from_metered(c.metered);
        EXPECT_EQ(path.expensive, c.expensive) << c.metered;
        EXPECT_FALSE(path.constrained) << c.metered;
    }
}

// A private message bus (dbus-daemon, session configuration) for the test's lifetime.
class PrivateBus {
  public:
    PrivateBus() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--print-address=1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char buf[512];
        std::string line;
        ssize_t n = 0;
        while (line.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0)
            line.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        if (const auto end = line.find('\n'); end != std::string::npos)
            address_ = line.substr(0, end);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// NetworkManager's object on a bus, answering "Metered" with a set value.
class FakeNetworkManager {
  public:
    FakeNetworkManager(const std::string& address, std::uint32_t metered) : metered_(metered) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            return;
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/NetworkManager",
                                     "org.freedesktop.NetworkManager", kVtable, &metered_) < 0)
            return;
        if (sd_bus_request_name(bus_, "org.freedesktop.NetworkManager", 0) < 0) return;
        ready_ = true;
        worker_ = std::thread([this] {
            while (!stop_) {
                const int r = sd_bus_process(bus_, nullptr);
                if (r < 0) break;
                if (r == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeNetworkManager() {
        stop_ = true;
        if (worker_.joinable()) worker_.join();
        sd_bus_flush_close_unref(bus_);
    }
    [[nodiscard]] bool ready() const { return ready_; }

  private:
    static int get_metered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                           void* userdata, sd_bus_error*) {
        return sd_bus_message_append(reply, "u", *static_cast<std::uint32_t*>(userdata));
    }
    static const sd_bus_vtable kVtable[];

    sd_bus* bus_ = nullptr;
    std::uint32_t metered_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

const sd_bus_vtable FakeNetworkManager::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Metered", "u", FakeNetworkManager::get_metered, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

TEST(LowDataModeTest, NetworkManagersMeteredStateIsReadOverTheBus) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    // A bus without NetworkManager: unmetered, and promptly.
    const auto started = std::chrono::steady_clock::now();
    auto absent = is_low_data_mode(network_manager_monitor_factory(bus.address())).get();
    ASSERT_TRUE(absent.ok()) << absent.error().chain();
    EXPECT_FALSE(*absent);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    for (const auto& [metered, want] :
         {std::pair{kMeteredYes, true}, std::pair{kMeteredGuessYes, true},
          std::pair{kMeteredNo, false}, std::pair{kMeteredUnknown, false}}) {
        FakeNetworkManager nm(bus.address(), metered);
        ASSERT_TRUE(nm.ready());
        auto r = is_low_data_mode(network_manager_monitor_factory(bus.address())).get();
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_EQ(*r, want) << metered;
    }
}

TEST(LowDataModeTest, NoBusMeansNotConstrained) {
    for (const std::string address : {"unix:path=/nonexistent/tavo-no-bus", "not an address"}) {
        auto r = is_low_data_mode(network_manager_monitor_factory(address)).get();
        ASSERT_TRUE(r.ok()) << address << ": " << r.error().chain();
        EXPECT_FALSE(*r) << address;
    }
    // The system bus, whatever this machine has on it, always gives an answer.
    auto platform = is_low_data_mode().get();
    ASSERT_TRUE(platform.ok()) << platform.error().chain();
}

}  // namespace
}  // namespace tavo::os
