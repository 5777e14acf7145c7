// Fuzz target of the side data a style package carries as text: the model version, the
// disabled bins and the white-balance shift table. The first byte picks the reader, the
// rest is the text. Every reader must accept or refuse any text without crashing, and
// what it accepts must keep its shape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ml/edit/packed_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            const auto v = tavo::ml::parse_semver(text);
            // An accepted version never carries what its text did not.
            if (v.ok() && (v->pre.size() + v->build.size() > text.size())) std::abort();
            if (v.ok()) (void)tavo::ml::version_debug(*v);
            break;
        }
        case 1:
            (void)tavo::ml::parse_disabled_bins(text);
            break;
        default: {
            const auto table = tavo::ml::parse_shift_table(text);
            if (table.ok() && table->size() > text.size()) std::abort();
            break;
        }
    }
    return 0;
}
