// Linux facts: the distribution's product version from os-release, the online
// processors from sysconf.

#include <unistd.h>

#include <fstream>
#include <string>

#include "capabilities/os_info.hpp"
#include "capabilities/platform.hpp"

namespace tavo::capabilities::os_info {
namespace {

// The VERSION_ID value of an os-release file, without its quotes.
std::string version_id_of(const char* path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VERSION_ID=", 0) != 0) continue;
        std::string value = line.substr(11);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

}  // namespace

std::string product_version() {
    std::string version = version_id_of("/etc/os-release");
    if (version.empty()) version = version_id_of("/usr/lib/os-release");
    return version;
}

std::uint32_t online_processors() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

OsKind build_os() { return OsKind::Linux; }

ArchKind build_arch() {
#if defined(__aarch64__)
    return ArchKind::Arm64;
#else
    return ArchKind::X86_64;
#endif
}

}  // namespace tavo::capabilities::os_info
