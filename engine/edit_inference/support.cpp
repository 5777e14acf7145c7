/*
 * Turns host probes and an os-release file into the system description used by analytics,
 * alongside small conversions and precondition checks for inference. Collection reads the file and
 * hands its text to a separate parser, so parsing itself touches no disk. A probe that fails
 * leaves a fallback value instead of failing the collection, whereas the checks return errors.
 */
#include "engine/edit_inference/support.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace tavo::engine::edit_inference {

base::Result<WhiteBalanceSetting> parse_white_balance_setting(std::uint16_t value) {
    if (value == 0) return WhiteBalanceSetting::Auto;
    if (value == 1) return WhiteBalanceSetting::Manual;
    return base::Error::format(
        "Unsupported whitebalance value '{}', must be '0' (Auto) or 1 (Manual)", value);
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    // Without this, a start later than now would give a negative count that wraps to a huge
    // unsigned value.
    if (start > now) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

nlohmann::ordered_json to_json(const SystemInfo& info) {
    nlohmann::ordered_json j;
    j["cpu_brand"] = info.cpu_brand;
    j["coreml_enabled"] = info.coreml_enabled;
    j["os_info"] = info.os_info;
    j["cpu_cores"] = info.cpu_cores;
    j["memory_mb"] = info.memory_mb;
    return j;
}

std::optional<std::string> os_release_version_id(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.starts_with("VERSION_ID=")) {
            std::string_view value = line.substr(11);
            // The carriage return goes first, or it would hide the closing quote: "22.04" in
            // quotes plus \r becomes 22.04. The size test stops a lone quote from matching itself
            // as both ends.
            if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        start = end + 1;
    }
    return std::nullopt;
}

SystemInfo collect_system_info(std::string cpu_brand, bool coreml_enabled,
                               const std::filesystem::path& os_release) {
    SystemInfo info;
    info.cpu_brand = std::move(cpu_brand);
    info.coreml_enabled = coreml_enabled;

    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    info.cpu_cores = cores > 0 ? static_cast<std::uint64_t>(cores) : 0;
    struct sysinfo si{};
    // totalram counts units of mem_unit bytes, so it is widened before multiplying: 4194304 units
    // of 4096 bytes, shifted by 20, give 16384.
    if (::sysinfo(&si) == 0)
        info.memory_mb = (static_cast<std::uint64_t>(si.totalram) * si.mem_unit) >> 20;

    std::string os_type = "Linux";
    struct utsname names{};
    if (::uname(&names) == 0 && names.sysname[0] != '\0') {
        std::string name(names.sysname);
        // Invalid UTF-8 is replaced because the JSON library throws on it by default when dumping.
        os_type = base::is_valid_utf8(name) ? name : "Unknown";
    }
    std::string version = "Unknown";
    std::ifstream in(os_release, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        // The parser returns an empty string for an empty VERSION_ID, so presence alone is not
        // enough to replace "Unknown".
        if (auto id = os_release_version_id(text.str());
            id && !id->empty() && base::is_valid_utf8(*id))
            version = *id;
    }
    info.os_info = os_type + " " + version;
    return info;
}

base::Result<void> expect_inferred_style(std::size_t inferred_styles) {
    if (inferred_styles == 0)
        return base::Error("Expected at least one inferred style for analytics");
    return {};
}

// Only presence is tested: info holding fallbacks such as 0 cores passes.
base::Result<void> expect_system_info(const std::optional<SystemInfo>& info) {
    if (!info) return base::Error("System info should have been collected");
    return {};
}

}  // namespace tavo::engine::edit_inference
