#pragma once
// The process-wide start-up steps the route build and the run share: the styled-render
// lane's width, the database and cache folders, and the logging set-up with the start lines.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "engine/lib/startup_settings.hpp"

namespace tavo::engine::lib {

// The width of the styled-render lane, 1..4: TAVO_AI_STYLED_LANE_WIDTH when it is a
// number (clamped), else 2 on machines with 8 processors and 12 GiB, else 1.
unsigned compute_styled_lane_width(const char* env_value, long cpus,
                                   std::uint64_t physical_memory_bytes);
unsigned compute_styled_lane_width();
// Computed once per process.
unsigned styled_lane_width();

// Creates the database folder and the cache folders; the error is a fatal stop.
base::Result<void> create_cache_dirs(const StartupSettings& settings);

// Logging and trace set-up and the start lines, at most once per process. Fails only
// when trace output was asked for and cannot be created.
base::Result<void> init_process_once(const std::optional<std::filesystem::path>& log_path,
                                     const std::optional<std::filesystem::path>& tracing_path);

}  // namespace tavo::engine::lib
