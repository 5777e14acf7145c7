// Fuzz target: any bytes as a downloaded style index. Reading must end with an index or an
// error; an index must write and read back equal (a score that is not finite aside, which
// the reader never produces).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "edit/style/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::edit::style;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto index = read_style_index(bytes);
    if (!index.ok()) return 0;
    auto text = write_style_index(*index);
    if (!text.ok()) std::abort();
    auto back = read_style_index(*text);
    if (!back.ok()) std::abort();
    // NaN never reads from JSON, so equality holds.
    if (!(*back == *index)) std::abort();
    return 0;
}
