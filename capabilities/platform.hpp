#pragma once
// The machine facts fixed at start-up against which capability requirements are
// checked, and how this build meets the operating-system and architecture parts of
// those requirements.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavo::capabilities {

enum class OsKind : std::uint8_t { Macos = 0, Windows = 1, Linux = 2 };
enum class ArchKind : std::uint8_t { AppleSilicon = 0, Arm64 = 1, X86_64 = 2 };

// "macos", "windows", "linux"; "apple_silicon", "arm64", "x86_64".
std::string_view os_name(OsKind os);
std::string_view arch_name(ArchKind arch);

// A (major, minor) version, compared major first; written "major.minor".
struct OsVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    friend auto operator<=>(const OsVersion&, const OsVersion&) = default;
    std::string to_string() const;
};

struct PlatformInfo {
    std::uint32_t os_version_major = 0;
    std::uint32_t os_version_minor = 0;
    std::uint32_t cpu_cores = 1;
    OsKind os = OsKind::Linux;
    ArchKind arch = ArchKind::X86_64;

    OsVersion os_version() const { return {os_version_major, os_version_minor}; }
    friend bool operator==(const PlatformInfo&, const PlatformInfo&) = default;

    // The facts of this machine and build: the operating system's product version
    // (0.0 when unreadable), the online processors (at least 1), and the build target's
    // operating system and architecture.
    static PlatformInfo current();
};

// Reads a product version of numeric parts ("14", "13.6", "14.2.1"); 0.0 otherwise.
OsVersion parse_product_version(std::string_view text);

// How the operating-system, version and architecture requirements are met.
// `Checked` applies them to the platform facts. `MetByBuild` counts them as met: the
// Linux build's own layers stand in for the platform frameworks the requirements name,
// so capabilities there are gated by their models and the remaining checks only.
enum class PlatformRequirements : std::uint8_t { Checked, MetByBuild };
PlatformRequirements platform_requirements_for_build();

}  // namespace tavo::capabilities
