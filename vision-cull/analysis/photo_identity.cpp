/*
 * Decides whether a photo on disk still holds the picture of an earlier record, by counting the
 * JPEG's bytes that lie outside its XMP segments. same_picture first tries what the sizes alone
 * can answer and opens the file only when they do not settle it; the path overload then hands a
 * seek-and-read callback to the overload that walks the marker segments.
 */
#include "vision-cull/analysis/photo_identity.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string_view>

#include "vision-cull/platform/files.hpp"

namespace tavo::vision_cull {

namespace {

// The length is spelled out because the signature includes its closing zero byte, where a plain
// literal conversion would stop.
constexpr std::string_view kStandardXmp{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kExtendedXmp{"http://ns.adobe.com/xmp/extension/\0", 35};

bool starts_with(const unsigned char* bytes, std::size_t n, std::string_view signature) {
    return n >= signature.size() &&
           std::string_view(reinterpret_cast<const char*>(bytes), signature.size()) == signature;
}

}  // namespace

std::optional<std::uint64_t> jpeg_bytes_outside_xmp(std::uint64_t size, const ReadAt& read) {
    std::array<unsigned char, 4> head{};
    if (size < 4 || read(0, head.data(), 2) != 2 || head[0] != 0xFF || head[1] != 0xD8) {
        return std::nullopt;
    }
    std::uint64_t at = 2;
    std::uint64_t xmp = 0;
    for (;;) {
        if (read(at, head.data(), 2) != 2 || head[0] != 0xFF) return std::nullopt;
        const unsigned char marker = head[1];
        if (marker == 0xFF) {  // a fill byte before the marker
            ++at;
            continue;
        }
        // The picture itself starts at the first scan (or the file ends there).
        if (marker == 0xDA || marker == 0xD9) return size - xmp;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length field
            at += 2;
            continue;
        }
        if (read(at + 2, head.data() + 2, 2) != 2) return std::nullopt;
        const std::uint64_t length = (std::uint64_t{head[2]} << 8) | head[3];
        // The length counts its own two bytes, so a value below 2 is malformed and would wrap the
        // length - 2 below.
        if (length < 2 || at + 2 + length > size) return std::nullopt;
        if (marker == 0xE1) {
            std::array<unsigned char, kExtendedXmp.size()> payload{};
            const std::size_t n =
                read(at + 4, payload.data(), std::min<std::size_t>(payload.size(), length - 2));
            if (starts_with(payload.data(), n, kStandardXmp) ||
                starts_with(payload.data(), n, kExtendedXmp)) {
                // The two marker bytes are not part of the length: a length of 198 takes out 200
                // bytes, so a 1000-byte file gives 800.
                xmp += 2 + length;
            }
        }
        at += 2 + length;
    }
}

std::optional<std::uint64_t> jpeg_bytes_outside_xmp(const std::filesystem::path& photo) {
    const std::uint64_t size = file_size_of(photo);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(photo.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return std::nullopt;
    return jpeg_bytes_outside_xmp(
        size, [&](std::uint64_t offset, unsigned char* out, std::size_t n) -> std::size_t {
            if (::fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
            return std::fread(out, 1, n, file.get());
        });
}

bool same_picture(const std::filesystem::path& photo, std::uint64_t size,
                  std::uint64_t earlier_size, std::uint64_t earlier_outside_xmp) {
    if (size == 0) return false;
    if (size == earlier_size) return true;
    if (earlier_outside_xmp == 0) return false;
    const auto now = jpeg_bytes_outside_xmp(photo);
    // If 5000 bytes with 1000 of XMP become 5300 with 1300, both leave 4000 and the photo matches.
    return now && *now == earlier_outside_xmp;
}

}  // namespace tavo::vision_cull
