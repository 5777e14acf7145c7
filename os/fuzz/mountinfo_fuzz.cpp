// Fuzz target: any bytes as the kernel's mountinfo text. Every entry comes from one line of
// at least the fixed fields, so there are never more entries than lines, and a decoded
// mount point is never longer than its escaped form; its volume address is a file URL
// ending in a slash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/disk_linux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = tavo::os::parse_mountinfo(text);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (entries.size() > lines) std::abort();
    for (const auto& entry : entries) {
        if (entry.mount_point.size() > size || entry.source.size() > size) std::abort();
        const auto url = tavo::os::volume_url(entry.mount_point);
        if (!url.starts_with("file://") || !url.ends_with("/")) std::abort();
    }
    return 0;
}
