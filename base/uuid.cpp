/*
 * Creates, reads, prints and hashes 16-byte UUIDs. Random ids come from libsodium, with the
 * version and variant bits set over the random bytes. Text loses its urn prefix or braces, is
 * checked by length and then read digit by digit, while blobs are checked for length alone. Bytes
 * are kept in the order the text shows them, so printing is a plain walk over them.
 */
#include "base/uuid.hpp"

#include <cstring>
#include <stdexcept>

#include <sodium.h>

namespace tavo::base {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `prefix` must be lower case, since only `s` is folded.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Uuid Uuid::new_v4() {
    // Runs once, on the first call, even when threads race; if it throws, the next call tries
    // again. sodium_init returns 1 when already initialised, so only negative values are failures.
    static const bool ready = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
        return true;
    }();
    (void)ready;
    Bytes b;
    randombytes_buf(b.data(), b.size());
    // Replaces the high four bits only: 0xB7 becomes 0x47.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(b);
}

Result<Uuid> Uuid::parse(std::string_view text) {
    std::string_view s = text;
    if (starts_with_ci(s, "urn:uuid:")) {
        s.remove_prefix(9);
    } else if (!s.empty() && s.front() == '{') {
        if (s.size() < 2 || s.back() != '}') return Error::format("invalid UUID '{}'", text);
        s = s.substr(1, s.size() - 2);
    }
    // Either length leaves exactly 32 digits for the 16 bytes, as 36 includes four hyphens. "{}"
    // arrives here empty and fails on its length.
    const bool hyphenated = s.size() == 36;
    if (!hyphenated && s.size() != 32) {
        return Error::format("invalid UUID length {} in '{}'", s.size(), text);
    }
    Bytes b{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (s[i] != '-') return Error::format("invalid UUID group separator in '{}'", text);
            continue;
        }
        const int v = hex_value(s[i]);
        if (v < 0) return Error::format("invalid UUID character '{}' in '{}'", s[i], text);
        // High digit first: '6' then '7' give 0x60, then 0x67. The OR needs `b` to start zeroed.
        b[nibble / 2] = static_cast<std::uint8_t>(b[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
        ++nibble;
    }
    return Uuid(b);
}

Result<Uuid> Uuid::from_slice(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 16) {
        return Error::format("invalid UUID blob length {}, expected 16", bytes.size());
    }
    Bytes b;
    std::memcpy(b.data(), bytes.data(), 16);
    return Uuid(b);
}

Result<Uuid> Uuid::from_slice(const void* data, std::size_t size) {
    return from_slice(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
}

std::string Uuid::to_simple() const {
    std::string out(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        out[2 * i] = kHex[bytes_[i] >> 4];
        out[2 * i + 1] = kHex[bytes_[i] & 0x0F];
    }
    return out;
}

std::string Uuid::to_hyphenated() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Puts hyphens at text positions 8, 13, 18 and 23, where parse expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes_[i] >> 4];
        out += kHex[bytes_[i] & 0x0F];
    }
    return out;
}

bool Uuid::is_nil() const {
    for (auto v : bytes_) {
        if (v != 0) return false;
    }
    return true;
}

}  // namespace tavo::base

std::size_t std::hash<tavo::base::Uuid>::operator()(const tavo::base::Uuid& id) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // The halves are copied in the machine's byte order, so hash values can differ between
    // platforms.
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    // Multiplying the second half keeps ids with two equal halves from all hashing to 0, as a
    // plain XOR would make them.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
