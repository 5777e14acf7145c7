#pragma once
// Keeping heavy background work from crowding out the user's foreground work.

#include <filesystem>
#include <functional>
#include <optional>

namespace tavo::os {

// Lowers the calling thread's scheduling priority; false (with a warning) when refused.
bool lower_thread_priority();

// Whether the machine asks to save power. On Linux: the ACPI platform profile reads
// "low-power".
class PowerState {
  public:
    virtual ~PowerState() = default;
    virtual bool low_power_mode() = 0;
};

class LinuxPowerState : public PowerState {
  public:
    explicit LinuxPowerState(std::filesystem::path profile = "/sys/firmware/acpi/platform_profile")
        : profile_(std::move(profile)) {}
    bool low_power_mode() override;

  private:
    std::filesystem::path profile_;
};

// The processors the calling thread may run on (its affinity: a container or `taskset` may
// grant fewer than the machine has), at least 1; the online processors when it cannot be read.
unsigned granted_processors();

// How many threads photo processing may use: the processors granted (at least 2),
// divided by 4 (at least 1) in low-power mode. Logs each change of the mode once.
unsigned processing_thread_limit();
// The same with the processor count and power state given, for tests. `cpus` is
// nothing when it cannot be read.
unsigned processing_thread_limit(std::optional<long> cpus, PowerState& power);

}  // namespace tavo::os
