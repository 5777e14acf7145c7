#include "os/network.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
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

// Linux has no per-connection data-saving switch; the connection counts as neither
// constrained nor expensive. The report comes from the monitor's own thread, as a
// platform monitor's would.
class LinuxNetworkPathMonitor : public NetworkPathMonitor {
  public:
    ~LinuxNetworkPathMonitor() override { cancel(); }
    void start(std::function<void(const NetworkPath&)> on_update) override {
        worker_ = std::thread([cb = std::move(on_update)] { cb(NetworkPath{}); });
    }
    void cancel() override {
        if (worker_.joinable()) worker_.join();
    }

  private:
    std::thread worker_;
};

}  // namespace

NetworkPathMonitorFactory default_network_path_monitor_factory() {
    return [] { return std::make_unique<LinuxNetworkPathMonitor>(); };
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
