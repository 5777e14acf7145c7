// Fuzz target: any bytes as the document served at the update manifest address, and as an
// archive listing. Reading, decoding and verifying end in a manifest or an error text; a
// manifest that passes (only possible with a valid signature) is fully checked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/services/ota_commands.hpp"
#include "desktop/services/ota_installer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::array<std::uint8_t, 32> key = {
        0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
        0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
        0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    const std::string_view base = "https://updates.example/v2/raw/updates/";
    if (auto signed_manifest = tavo::desktop::parse_signed_ota_manifest(text);
        signed_manifest.ok()) {
        auto manifest = tavo::desktop::verify_ota_manifest(
            signed_manifest->first, signed_manifest->second, key.data(), "linux-x86_64", base);
        if (manifest.ok() && !manifest->app_package && !manifest->full_package) std::abort();
    }
    (void)tavo::desktop::parse_version_triple(text);
    (void)tavo::desktop::validate_update_archive_listing(text);
    return 0;
}
