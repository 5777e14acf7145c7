#pragma once
// The release key: the Ed25519 public key whose private half signs the update manifests.
// It is a build setting (`TAVO_RELEASE_PUBLIC_KEY`, 64 hexadecimal digits); a build that
// names none has no key, and then no manifest is ever trusted, so it never updates itself.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace tavo::desktop {

using ReleaseKey = std::array<std::uint8_t, 32>;

// The build's key text; empty when the build names none.
std::string_view built_in_release_key_text();

// The key from its text: 64 hexadecimal digits, surrounding white space ignored, that
// decode to a point of the curve. Fails with "release-public-key.hex must be 32-byte hex:
// expected 64 hex characters" (or ": invalid hex byte"), or "release-public-key.hex must be
// a valid Ed25519 public key".
base::Result<ReleaseKey> parse_release_trust_key(std::string_view text);

// The build's key, parsed once per process; none when the build names none. A key text
// that does not parse is a build defect: the result then carries its error.
const base::Result<std::optional<ReleaseKey>>& release_trust_key();

}  // namespace tavo::desktop
