// The LinearRaw DNG reader of the converter stand-in over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "edit/linear_dng.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto dng = tavo::edit::read_linear_dng(std::span(data, size));
    (void)dng;
    return 0;
}
