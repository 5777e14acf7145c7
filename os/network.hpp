#pragma once
// Whether the current network connection should be spared bulky optional uploads.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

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
// NetworkManager's own reading of the connection: its "Metered" property, asked once over
// the D-Bus at `bus_address` (the system bus when empty). Without a bus or NetworkManager,
// or when it does not answer in time, the connection is reported unmetered.
NetworkPathMonitorFactory network_manager_monitor_factory(std::string bus_address = {});
// The platform's monitor: NetworkManager on the system bus.
NetworkPathMonitorFactory default_network_path_monitor_factory();

// NetworkManager's metered values (NMMetered); "yes" and "guess yes" make a path
// expensive, every other value (unknown, no, guess no, or one added later) does not.
inline constexpr std::uint32_t kMeteredUnknown = 0;
inline constexpr std::uint32_t kMeteredYes = 1;
inline constexpr std::uint32_t kMeteredNo = 2;
inline constexpr std::uint32_t kMeteredGuessYes = 3;
inline constexpr std::uint32_t kMeteredGuessNo = 4;
NetworkPath path_from_metered(std::uint32_t metered);

// Takes the first path report within one second: true when the path is constrained
// or expensive. Throws when no monitor can be created (the job ends abnormally).
base::Result<bool> is_low_data_mode_blocking(
    const NetworkPathMonitorFactory& factory = default_network_path_monitor_factory());

// Runs the check as a blocking job; a job that ends abnormally gives
// "Failed to execute network status check" over its cause.
std::future<base::Result<bool>> is_low_data_mode(
    NetworkPathMonitorFactory factory = default_network_path_monitor_factory());

}  // namespace tavo::os
