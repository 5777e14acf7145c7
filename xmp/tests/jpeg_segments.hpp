#pragma once
// The JPEG segments the XMP tests write their photos from: a marker segment, an extended
// packet's GUID (the MD5 of its text, as readers check it) and the extended segments
// themselves, in portions of a given size.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "xmp/jpeg_xmp.hpp"

namespace tavo::xmp::testing {

inline std::string segment(std::uint8_t marker, std::string_view payload) {
    std::string s{'\xFF', static_cast<char>(marker)};
    const std::size_t length = payload.size() + 2;
    s.push_back(static_cast<char>(length >> 8));
    s.push_back(static_cast<char>(length & 0xFF));
    s.append(payload);
    return s;
}

inline std::string md5_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02X}", digest[i]);
    return out;
}

inline std::string be32(std::size_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// Extended-XMP segments of `text` in portions of `portion` bytes; `last_first` writes them
// in reverse, so that readers that rely on their order are caught.
inline std::string extended_segments(std::string_view text, std::size_t portion,
                                     bool last_first = true) {
    const auto guid = md5_hex(text);
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < text.size(); at += portion)
        parts.push_back(segment(0xE1, std::string(jpeg::kExtendedSignature) + guid +
                                          be32(text.size()) + be32(at) +
                                          std::string(text.substr(at, portion))));
    std::string out;
    if (last_first)
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += *it;
    else
        for (const auto& part : parts) out += part;
    return out;
}

}  // namespace tavo::xmp::testing
