#pragma once
// The progress that people identification reports while it runs. The scan owns the real
// reporter (a shared, locked counter that publishes the project's progress); people
// matching sits below the engine and sees it only through this interface.

#include <cstdint>

namespace tavo::people {

// The stage number under which people identification reports its phase.
inline constexpr std::uint8_t kPeopleProgressStage = 5;

class ProgressReporter {
  public:
    virtual ~ProgressReporter() = default;

    // Replaces the current phase by one of `count` + 1 steps of `stage` and reports position
    // 0 at once. Nothing while the reporter is cancelled.
    virtual void start_phase(std::uint64_t count, std::uint8_t stage) = 0;
    // One step further, never beyond the phase's last step; nothing without an open phase
    // or while the reporter is cancelled.
    virtual void advance() = 0;

  protected:
    ProgressReporter() = default;
    ProgressReporter(const ProgressReporter&) = default;
    ProgressReporter& operator=(const ProgressReporter&) = default;
};

}  // namespace tavo::people
