#include "os/network.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tavo::os {
namespace {

// One reply, handed over once: later reports find the slot empty.
struct ReplySlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> answer;
    bool receiver_gone = false;
    bool sender_gone = false;
};

// The sending side held by the monitor's update handler. When the monitor drops the
// handler without having reported, the waiting side learns that no answer will come.
struct ReplySender {
    std::shared_ptr<ReplySlot> slot;
    bool sent = false;
    void send(bool value) {
        std::lock_guard lock(slot->mu);
        if (sent || slot->receiver_gone) return;
        sent = true;
        slot->answer = value;
        slot->cv.notify_all();
    }
    ~ReplySender() {
        std::lock_guard lock(slot->mu);
        slot->sender_gone = true;
        slot->cv.notify_all();
    }
};

// NetworkManager's answer for the connection as a whole, read once over D-Bus from the
// monitor's own thread, as a platform monitor reports. Every failure (no bus, no
// NetworkManager, a slow or odd reply) counts as an unmetered connection: a missing
// answer must not hold the uploads back. The call is bounded well inside the caller's
// one second.
constexpr std::uint64_t kCallTimeoutUsec = 700'000;
constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";

NetworkPath read_network_manager(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
        sd_bus_unref(bus);
        return {};
    }
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::uint32_t metered = 0;
    r = sd_bus_get_property_trivial(bus, kNetworkManager, kNetworkManagerPath, kNetworkManager,
                                    "Metered", &error, 'u', &metered);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    if (r < 0) return {};
    return path_from_metered(metered);
}

class NetworkManagerMonitor : public NetworkPathMonitor {
  public:
    explicit NetworkManagerMonitor(std::string address) : address_(std::move(address)) {}
    ~NetworkManagerMonitor() override { cancel(); }
    void start(std::function<void(const NetworkPath&)> on_update) override {
        worker_ = std::thread(
            [cb = std::move(on_update), address = address_] { cb(read_network_manager(address)); });
    }
    void cancel() override {
        if (worker_.joinable()) worker_.join();
    }

  private:
    std::string address_;
    std::thread worker_;
};

}  // namespace

NetworkPath path_from_metered(std::uint32_t metered) {
    NetworkPath path;
    path.expensive = metered == kMeteredYes || metered == kMeteredGuessYes;
    return path;
}

NetworkPathMonitorFactory network_manager_monitor_factory(std::string bus_address) {
    return [address = std::move(bus_address)] {
        return std::make_unique<NetworkManagerMonitor>(address);
    };
}

NetworkPathMonitorFactory default_network_path_monitor_factory() {
    return network_manager_monitor_factory();
}

base::Result<bool> is_low_data_mode_blocking(const NetworkPathMonitorFactory& factory) {
    auto slot = std::make_shared<ReplySlot>();
    std::unique_ptr<NetworkPathMonitor> monitor = factory ? factory() : nullptr;
    if (!monitor) throw std::runtime_error("failed to create nw_path_monitor");
    {
        auto sender = std::make_shared<ReplySender>();
        sender->slot = slot;
        monitor->start([sender](const NetworkPath& path) {
            sender->send(path.constrained || path.expensive);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    base::Result<bool> result = base::Error("Timed out waiting for network path status");
    {
        std::unique_lock lock(slot->mu);
        slot->cv.wait_until(lock, deadline, [&] { return slot->answer || slot->sender_gone; });
        if (slot->answer) {
            result = *slot->answer;
        } else if (slot->sender_gone) {
            result = base::Error("Failed to receive network path status");
        }
        slot->receiver_gone = true;
    }
    monitor->cancel();
    return result;
}

std::future<base::Result<bool>> is_low_data_mode(NetworkPathMonitorFactory factory) {
    return std::async(std::launch::async, [factory = std::move(factory)]() -> base::Result<bool> {
        try {
            return is_low_data_mode_blocking(factory);
        } catch (const std::exception& e) {
            return base::Error(e.what()).context("Failed to execute network status check");
        }
    });
}

}  // namespace tavo::os
