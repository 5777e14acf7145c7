#pragma once
// The machine's processor as the operating system names it.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavo::os {

inline constexpr const char* kUnknownCpuBrand = "Unknown";

// The brand text of the first processor listed in /proc/cpuinfo (its "model name"), or
// "Unknown" when none is listed or the file cannot be read. Never fails.
std::string cpu_brand();
// The same from another file (tests).
std::string cpu_brand(const std::filesystem::path& cpuinfo);
// The brand text of the first "model name" entry of a cpuinfo text, or "Unknown".
std::string cpu_brand_from_cpuinfo(std::string_view text);

}  // namespace tavo::os
