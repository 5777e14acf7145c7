// Fuzz target: any bytes as a photo's path. The sequence number is either an error or
// four bytes of valid UTF-8 taken from the path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.hpp"
#include "ml/pseudo_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto got = tavo::ml::sequence_number_from_path(text);
    if (!got.ok()) return 0;
    if (got->size() != 4 || !tavo::base::is_valid_utf8(*got)) std::abort();
    if (text.find(*got) == std::string::npos) std::abort();
    return 0;
}
