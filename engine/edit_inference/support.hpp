#pragma once
// Small routines edit inference and the automatic pre-edit share: the camera's white
// balance setting, elapsed time, the machine description of inference analytics and the
// two preconditions of that report.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tavo::engine::edit_inference {

// As the EXIF white-balance tag stores it.
enum class WhiteBalanceSetting { Auto = 0, Manual = 1 };

// 0 Auto, 1 Manual, else "Unsupported whitebalance value '{}', must be '0' (Auto) or 1
// (Manual)". Callers take Manual when the value is missing or unsupported.
base::Result<WhiteBalanceSetting> parse_white_balance_setting(std::uint16_t value);

// Whole milliseconds since `start`; 0 when it lies in the future.
std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start);

struct SystemInfo {
    std::string cpu_brand;
    bool coreml_enabled = false;
    std::string os_info;  // "<kernel name> <distribution version>", e.g. "Linux 12"
    std::uint64_t cpu_cores = 0;
    std::uint64_t memory_mb = 0;
    friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

// The JSON form of inference analytics: the fields in declaration order.
nlohmann::ordered_json to_json(const SystemInfo& info);

// The kernel's name (uname; "Linux" when it cannot be read) and the distribution's
// VERSION_ID from os-release ("Unknown" when missing or not UTF-8), the online
// processors and the physical memory in MiB. Never fails.
SystemInfo collect_system_info(std::string cpu_brand, bool coreml_enabled,
                               const std::filesystem::path& os_release = "/etc/os-release");

// VERSION_ID of an os-release text, unquoted; absent when it has none.
std::optional<std::string> os_release_version_id(std::string_view text);

// The analytics report's preconditions: "Expected at least one inferred style for
// analytics" and "System info should have been collected".
base::Result<void> expect_inferred_style(std::size_t inferred_styles);
base::Result<void> expect_system_info(const std::optional<SystemInfo>& info);

}  // namespace tavo::engine::edit_inference
