#pragma once
// Platform facts for the tests: macOS at several versions on Apple silicon, Linux, arm64.

#include "capabilities/platform.hpp"

namespace tavo::capabilities::testing {

inline PlatformInfo macos(std::uint32_t major, std::uint32_t minor, std::uint32_t cores = 8) {
    return PlatformInfo{major, minor, cores, OsKind::Macos, ArchKind::AppleSilicon};
}
inline PlatformInfo linux_x86(std::uint32_t cores = 8) {
    return PlatformInfo{12, 0, cores, OsKind::Linux, ArchKind::X86_64};
}
inline PlatformInfo linux_arm64() { return PlatformInfo{12, 0, 4, OsKind::Linux, ArchKind::Arm64}; }

}  // namespace tavo::capabilities::testing
