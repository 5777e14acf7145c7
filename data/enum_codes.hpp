#pragma once
// Stored integer codes of the data model's enumerations. Each enumeration specialises
// `from_code` next to its declaration, with its own failure message.

#include <cstdint>

#include "base/error.hpp"

namespace tavo::data {

// The value of a stored code; a code outside the enumeration fails the row.
template <typename E>
base::Result<E> from_code(std::int64_t code);

template <typename E>
constexpr std::int32_t code_of(E value) {
    return static_cast<std::int32_t>(value);
}

}  // namespace tavo::data
