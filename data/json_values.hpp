#pragma once
// Reading JSON values by kind. Internal to the data component.

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace tavo::data::detail {

// An integer (a JSON number without fraction) within the signed 64-bit range.
inline std::optional<std::int64_t> as_i64(const nlohmann::json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace tavo::data::detail
