#pragma once
// The operating-system information reader: the narrow interface behind which each
// platform reads its own facts (os_info_linux.cpp on Linux).

#include <cstdint>
#include <string>

namespace tavo::capabilities {
enum class OsKind : std::uint8_t;
enum class ArchKind : std::uint8_t;
}  // namespace tavo::capabilities

namespace tavo::capabilities::os_info {

// The operating system's product version text, empty when it cannot be read.
std::string product_version();
// Online logical processors; 1 when unknown or 0.
std::uint32_t online_processors();
// The operating system and architecture this build targets.
OsKind build_os();
ArchKind build_arch();

}  // namespace tavo::capabilities::os_info
