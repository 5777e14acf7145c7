#pragma once
// Standard Base64 (the A-Z a-z 0-9 + / alphabet) with "=" padding to a multiple of four.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavo::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view text);
// The encoded length of `size` bytes: 4 * ceil(size / 3).
constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

}  // namespace tavo::base
