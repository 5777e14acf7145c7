#pragma once
// A progress reporter that keeps every phase and step it is given, with the phase rules of
// the scan's reporter (count + 1 steps, a step never beyond the last, nothing without a
// phase or while cancelled), for tests of the code that reports.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "people/progress.hpp"

namespace tavo::people::testing {

class RecordingProgress final : public ProgressReporter {
  public:
    struct Phase {
        std::uint64_t count = 0;
        std::uint8_t stage = 0;
        std::uint64_t steps = 0;     // count + 1
        std::uint64_t position = 0;  // where the phase stands
        std::uint64_t advances = 0;  // advance() calls while it was open, clamped or not
    };

    void start_phase(std::uint64_t count, std::uint8_t stage) override {
        if (cancelled) return;
        phases.push_back({count, stage, count + 1, 0, 0});
    }

    void advance() override {
        if (cancelled) {
            ++ignored_advances;
            return;
        }
        if (phases.empty()) {
            ++ignored_advances;
            return;
        }
        Phase& phase = phases.back();
        ++phase.advances;
        phase.position = std::min(phase.position + 1, phase.steps);
    }

    bool cancelled = false;
    std::vector<Phase> phases;
    // Steps given while cancelled or before any phase.
    std::uint64_t ignored_advances = 0;
};

}  // namespace tavo::people::testing
