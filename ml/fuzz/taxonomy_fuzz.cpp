// Fuzz target of the shoot-type taxonomy loader: the input is a sidecar text, a NUL byte,
// then the packed prompt matrix. The loader must refuse or accept any input without
// crashing, and an accepted taxonomy must hold together.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "ml/shoot_type/taxonomy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto nul = std::find(input.begin(), input.end(), std::uint8_t{0});
    const std::string_view sidecar(reinterpret_cast<const char*>(data),
                                   static_cast<std::size_t>(nul - input.begin()));
    const auto packed =
        nul == input.end() ? std::span<const std::uint8_t>() : input.subspan(sidecar.size() + 1);
    const auto taxonomy = tavo::ml::shoot_type::load_prompts(sidecar, packed);
    if (taxonomy.ok()) {
        const auto& t = *taxonomy;
        if (t.labels.empty() || t.matrix.size() != t.num_rows * t.embedding_dim ||
            t.num_labels != t.labels.size())
            std::abort();
        for (std::size_t r = 0; r < t.num_rows; ++r) (void)t.row(r);
    }
    return 0;
}
