/*
 * Keeps one process-wide callback in an atomic, so any thread can report a step while another
 * swaps the observer.
 */
#include "db/steps.hpp"

#include <atomic>

namespace tavo::db {

namespace {
std::atomic<StepObserver> g_observer{nullptr};
}

void set_step_observer(StepObserver observer) { g_observer.store(observer); }

void passed_step(std::string_view step) {
    if (StepObserver observer = g_observer.load(std::memory_order_relaxed)) observer(step);
}

}  // namespace tavo::db
