/*
 * Turns the hex text compiled into the program into an Ed25519 public key and keeps the result for
 * all callers. release_trust_key has three outcomes that callers must tell apart: a key, an empty
 * optional when the built-in text is empty, or the parser's error.
 */
#include "desktop/services/release_trust_keys.hpp"

#include <sodium.h>

#include <string>

#ifndef TAVO_RELEASE_PUBLIC_KEY
#define TAVO_RELEASE_PUBLIC_KEY ""
#endif

namespace tavo::desktop {

namespace {

int key_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view key_trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view built_in_release_key_text() { return TAVO_RELEASE_PUBLIC_KEY; }

base::Result<ReleaseKey> parse_release_trust_key(std::string_view text) {
    const std::string_view hex = key_trim(text);
    if (hex.size() != 64)
        return base::Error(
            "release-public-key.hex must be 32-byte hex: expected 64 hex characters");
    ReleaseKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int hi = key_hex_digit(hex[2 * i]);
        const int lo = key_hex_digit(hex[2 * i + 1]);
        // key_hex_digit gives -1 for a character that is not hex, so both halves are tested before
        // they are combined: "3f" becomes 3 * 16 + 15 = 63.
        if (hi < 0 || lo < 0)
            return base::Error("release-public-key.hex must be 32-byte hex: invalid hex byte");
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure. The point check refuses bytes that have the right length but are no usable curve
    // point.
    if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key.data()) != 1)
        return base::Error("release-public-key.hex must be a valid Ed25519 public key");
    return key;
}

const base::Result<std::optional<ReleaseKey>>& release_trust_key() {
    // Initialised once, even with several threads calling; an error is kept just like a key.
    static const base::Result<std::optional<ReleaseKey>> key =
        []() -> base::Result<std::optional<ReleaseKey>> {
        if (built_in_release_key_text().empty()) return std::optional<ReleaseKey>();
        auto parsed = parse_release_trust_key(built_in_release_key_text());
        if (!parsed.ok()) return std::move(parsed).error();
        return std::optional<ReleaseKey>(*parsed);
    }();
    return key;
}

}  // namespace tavo::desktop
