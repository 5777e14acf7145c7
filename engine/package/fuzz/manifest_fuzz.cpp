// Fuzz target: any bytes as a package's manifest.json. Reading must end with a manifest
// or an error that says what was wrong.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/package/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = tavo::engine::package::parse_manifest(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest.ok() && manifest.error().message().empty()) std::abort();
    return 0;
}
