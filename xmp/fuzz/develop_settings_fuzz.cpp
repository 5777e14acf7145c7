// Fuzz target: any bytes as stored develop settings (Base64 of a DEFLATE stream of one
// JSON value). Decoding must end with a value or an error, and a decoded value encodes
// and decodes back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "xmp/develop_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::xmp;
    auto decoded =
        decode_develop_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded.ok()) return 0;
    auto encoded = encode_develop_settings(*decoded);
    if (!encoded.ok()) return 0;
    auto again = decode_develop_settings(*encoded);
    if (!again.ok() || *again != *decoded) std::abort();
    return 0;
}
