/*
 * Gathers the facts of the running machine through the os_info functions and gives systems,
 * architectures and versions their text forms. The version text is parsed strictly, and text that
 * does not fit becomes 0.0 instead of an error.
 */
#include "capabilities/platform.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "capabilities/os_info.hpp"

namespace tavo::capabilities {

std::string_view os_name(OsKind os) {
    switch (os) {
        case OsKind::Macos:
            return "macos";
        case OsKind::Windows:
            return "windows";
        case OsKind::Linux:
            return "linux";
    }
    return "";
}

std::string_view arch_name(ArchKind arch) {
    switch (arch) {
        case ArchKind::AppleSilicon:
            return "apple_silicon";
        case ArchKind::Arm64:
            return "arm64";
        case ArchKind::X86_64:
            return "x86_64";
    }
    return "";
}

// Leading zeros are lost on the way through numbers: "22.04" parses to 22 and 4 and is written
// "22.4".
std::string OsVersion::to_string() const { return fmt::format("{}.{}", major, minor); }

OsVersion parse_product_version(std::string_view text) {
    std::vector<std::uint32_t> parts;
    std::size_t pos = 0;
    // With `<=`, an empty text or a trailing dot still yields one last empty part, which is
    // rejected below; "14." therefore gives 0.0, not 14.0.
    while (pos <= text.size()) {
        std::size_t dot = text.find('.', pos);
        if (dot == std::string_view::npos) dot = text.size();
        const std::string_view part = text.substr(pos, dot - pos);
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The whole part must be digits that fit 32 bits, so "14beta" and an overflowing number
        // both end in 0.0.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return {};
        parts.push_back(value);
        pos = dot + 1;
    }
    if (parts.empty() || parts.size() > 3) return {};
    // A third part is checked but dropped: "14.2.1" gives 14.2, and "14" gives 14.0.
    return {parts[0], parts.size() > 1 ? parts[1] : 0};
}

PlatformInfo PlatformInfo::current() {
    PlatformInfo info;
    const OsVersion version = parse_product_version(os_info::product_version());
    info.os_version_major = version.major;
    info.os_version_minor = version.minor;
    info.cpu_cores = os_info::online_processors();
    info.os = os_info::build_os();
    info.arch = os_info::build_arch();
    return info;
}

PlatformRequirements platform_requirements_for_build() {
    return os_info::build_os() == OsKind::Macos ? PlatformRequirements::Checked
                                                : PlatformRequirements::MetByBuild;
}

}  // namespace tavo::capabilities
