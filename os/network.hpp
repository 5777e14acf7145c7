#pragma once
// Whether the current network connection should be spared bulky optional uploads.

#include <functional>
#include <future>
#include <memory>

#include "base/error.hpp"

namespace tavo::os {

struct NetworkPath {
    bool constrained = false;  // the user asked to save data on this connection
    bool expensive = false;    // metered links such as a phone's hotspot
};

// Reports the current network path, once or more, from any thread, until cancelled.
class NetworkPathMonitor {
  public:
    virtual ~NetworkPathMonitor() = default;
    virtual void start(std::function<void(const NetworkPath&)> on_update) = 0;
    virtual void cancel() = 0;
};

// Makes a monitor; nullptr when none can be created.
using NetworkPathMonitorFactory = std::function<std::unique_ptr<NetworkPathMonitor>()>;
NetworkPathMonitorFactory default_network_path_monitor_factory();

// Takes the first path report within one second: true when the path is constrained
// or expensive. Throws when no monitor can be created (the job ends abnormally).
base::Result<bool> is_low_data_mode_blocking(
    const NetworkPathMonitorFactory& factory = default_network_path_monitor_factory());

// Runs the check as a blocking job; a job that ends abnormally gives
// "Failed to execute network status check" over its cause.
std::future<base::Result<bool>> is_low_data_mode(
    NetworkPathMonitorFactory factory = default_network_path_monitor_factory());

}  // namespace tavo::os
