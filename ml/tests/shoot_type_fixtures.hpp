#pragma once
// Sidecars and packed prompt matrices for the shoot-type tests.

#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "ml/shoot_type/taxonomy.hpp"

namespace tavo::ml::shoot_type::testing {

// The built-in sidecar changed by `edit`.
inline std::string sidecar_with(const std::function<void(nlohmann::ordered_json&)>& edit) {
    auto doc = nlohmann::ordered_json::parse(embedded_prompt_sidecar());
    edit(doc);
    return doc.dump();
}

// A packed matrix of `rows` x `columns` whose value at (r, c) is `value(r, c)`.
inline std::vector<std::uint8_t> packed_matrix(
    std::uint32_t rows, std::uint32_t columns = kPromptColumns,
    const std::function<float(std::uint32_t, std::uint32_t)>& value =
        [](std::uint32_t, std::uint32_t) { return 0.25f; }) {
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    put(rows);
    put(columns);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < columns; ++c) put(std::bit_cast<std::uint32_t>(value(r, c)));
    }
    return out;
}

// Row r is the r-th unit vector, so an embedding's score row is its first 15 values.
inline std::vector<std::uint8_t> unit_rows(std::uint32_t rows = kPromptRows) {
    return packed_matrix(rows, kPromptColumns,
                         [](std::uint32_t r, std::uint32_t c) { return r == c ? 1.0f : 0.0f; });
}

}  // namespace tavo::ml::shoot_type::testing
