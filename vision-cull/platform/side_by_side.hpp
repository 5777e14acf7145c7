#pragma once
// Helper threads for the parts of one photo's analysis that do not depend on each other.
// The analysis runs only a few photos at a time, and one photo's face search would otherwise
// leave the other processors idle.

#include <cstddef>
#include <functional>

namespace tavo::vision_cull {

// Runs job(0) to job(n - 1) on the calling thread and the helper threads (one fewer than the
// processors the process may use) and returns when all have ended; the first exception a job
// threw is rethrown then. Jobs may run in any order and side by side, and may themselves call
// this function.
void run_side_by_side(std::size_t n, const std::function<void(std::size_t)>& job);

}  // namespace tavo::vision_cull
