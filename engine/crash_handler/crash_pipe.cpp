/*
 * Turns two outside texts into structures: a memory map into mappings, and the settings message
 * into ReporterSettings. The map parser skips lines it cannot use, whereas the settings parser
 * fails as a whole, turning exceptions into an error result.
 */
#include "engine/crash_handler/crash_pipe.hpp"

#include <cinttypes>
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"

namespace tavo::engine::crash_handler {

std::vector<Mapping> parse_maps(std::string_view text) {
    std::vector<Mapping> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // sscanf needs a terminated line; a NUL inside one ends it there.
        const std::string line(text.substr(start, end - start));
        start = end + 1;
        // Seven characters at most, as the format limits them, plus the terminator.
        char perms[8] = {};
        unsigned long first = 0, last = 0, offset = 0;
        int path_at = 0;
        // Starred conversions and %n are not counted, so a good line yields 4. From "1000-3000
        // r-xp 2000 08:01 77 /lib/a.so" come start 0x1000, end 0x3000 and offset 0x2000, and
        // path_at is the index of the '/'. If the line stops early, path_at stays 0 and the empty
        // path drops it below.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %*s %n", &first, &last, perms, &offset,
                        &path_at) < 4) {
            continue;
        }
        Mapping m;
        m.start = first;
        m.end = last;
        m.offset = offset;
        if (path_at > 0 && static_cast<std::size_t>(path_at) < line.size())
            m.path = line.substr(static_cast<std::size_t>(path_at));
        if (m.path.empty() || m.path[0] != '/') continue;
        out.push_back(std::move(m));
    }
    return out;
}

// The settings are a dozen short members.
constexpr std::size_t kMaxSettingsBytes = 1u << 20;

base::Result<ReporterSettings> parse_reporter_settings(std::string_view text) {
    ReporterSettings settings;
    try {
        // Sent by the engine over the reporter's pipe, and read as any outside text.
        auto read = base::json::read(text, {kMaxSettingsBytes});
        if (!read.ok()) return std::move(read).error();
        const nlohmann::json config = std::move(read).value();
        auto& options = settings.options;
        options.endpoint = config.at("endpoint").get<std::string>();
        options.release = config.at("release").get<std::string>();
        options.environment = config.at("environment").get<std::string>();
        // at() throws when the key is missing, so the key is required; a value that is not text
        // means no proxy.
        if (config.at("http_proxy").is_string())
            options.http_proxy = config["http_proxy"].get<std::string>();
        if (config.at("https_proxy").is_string())
            options.https_proxy = config["https_proxy"].get<std::string>();
        options.verify_tls = config.at("verify_tls").get<bool>();
        options.max_breadcrumbs = config.at("max_breadcrumbs").get<std::size_t>();
        settings.dump_dir = config.at("dump_dir").get<std::string>();
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
    return settings;
}

}  // namespace tavo::engine::crash_handler
