// Fuzz target: any bytes as a project's cover manifest in the home folder. Reading must end
// with a manifest or an error, and a manifest written out reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/folders/project_covers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    auto manifest =
        parse_cover_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest.ok()) {
        if (manifest.error().message().empty()) std::abort();
        return 0;
    }
    const auto text = serialize_cover_manifest(*manifest);
    auto again = parse_cover_manifest(text);
    if (!again.ok() || *again != *manifest) std::abort();
    return 0;
}
