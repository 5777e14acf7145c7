#pragma once
// Writes payloads in the obfuscated form, for tests: the product only ever reads it.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tavo::xor_stream::testing {

// Raw deflate of `payload`, XOR-ed with the key from the first byte on.
std::vector<std::uint8_t> obfuscate(const std::vector<std::uint8_t>& payload);
// The obfuscated form of `count` zero bytes, made without holding them: a few bytes that
// inflate a thousandfold, the shape of a hostile model file.
std::vector<std::uint8_t> obfuscated_zeros(std::uint64_t count);
void write_obfuscated(const std::filesystem::path& path, const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace tavo::xor_stream::testing
