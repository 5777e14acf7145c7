// Fuzz target of the model manifest reader: any bytes must be refused or accepted
// without crashing, and an accepted manifest must read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ml/model_delivery/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tavo::ml::model_delivery::parse_manifest;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = parse_manifest(text);
    if (!manifest.ok()) return 0;
    // Written back out, an accepted manifest must parse to the same components.
    nlohmann::json doc = {{"version", manifest->version},
                          {"platform", manifest->platform},
                          {"components", nlohmann::json::array()}};
    for (const auto& c : manifest->components) {
        doc["components"].push_back(
            {{"id", c.id}, {"path", c.path}, {"sha256", c.sha256}, {"size", c.size}});
    }
    const auto again = parse_manifest(doc.dump());
    if (!again.ok() || again->components != manifest->components ||
        again->platform != manifest->platform || again->version != manifest->version)
        std::abort();
    return 0;
}
