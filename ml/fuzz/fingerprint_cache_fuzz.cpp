// Fuzz target: any bytes as the models folder's fingerprint file. A text that parses
// writes back to a form that parses to the same cache, so a cache read at start and
// stored again never changes what it proves.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ml/model_delivery/fingerprint_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::ml::model_delivery;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto cache = parse_fingerprint_cache(text);
    if (!cache.ok()) return 0;
    const auto again = parse_fingerprint_cache(serialise_fingerprint_cache(*cache));
    if (!again.ok() || *again != *cache) std::abort();
    return 0;
}
