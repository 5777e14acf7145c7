#pragma once
// What the crash-reporter child reads from outside itself: the settings message the
// engine sends first, and the engine's memory map from /proc, by which a crashed frame's
// address is named.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/crash_handler/client.hpp"

namespace tavo::engine::crash_handler {

// One file-backed mapping of a /proc/<pid>/maps text.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uintptr_t offset = 0;
    std::string path;
};

// The file-backed mappings in the order given; lines that do not parse, and anonymous or
// pseudo mappings (no path beginning with "/"), are left out.
std::vector<Mapping> parse_maps(std::string_view text);

struct ReporterSettings {
    ClientOptions options;
    std::filesystem::path dump_dir;
};

// The settings message's JSON text: endpoint, release, environment, http_proxy and
// https_proxy (text or null), verify_tls, max_breadcrumbs and dump_dir, every one required.
// The error names the first fault.
base::Result<ReporterSettings> parse_reporter_settings(std::string_view text);

}  // namespace tavo::engine::crash_handler
