#pragma once
// Every allocation of a bench program counted, for figures of what a piece of work holds at
// its peak. A program that links allocation_meter.cpp has its operator new and delete
// replaced by counting ones.

#include <cstdint>

namespace tavo::cloud::bench {

// The bytes allocated and not yet released.
std::int64_t bytes_in_use();
// Starts a new peak from what is in use now, and answers it.
std::int64_t restart_peak();
// The most in use since the last restart_peak().
std::int64_t peak_bytes();

}  // namespace tavo::cloud::bench
