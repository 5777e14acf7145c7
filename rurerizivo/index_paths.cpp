/*
 * Composes paths from fixed names, a style id and a 32-bit hash of a catalog's path. The builder
 * and the readers of an index meet only because both come through lrcat_index_folder with the same
 * root and path, so a change to the hash or the layout would leave existing indexes unfound.
 */
#include "rurerizivo/index_paths.hpp"

#include <cstring>
#include <string>

#include "base/utf8.hpp"

namespace tavo::rurerizivo {
namespace {

// r must be 1 to 31, since a shift by 32 is undefined.
std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

}  // namespace

std::uint32_t murmur3_32(std::string_view bytes, std::uint32_t seed) {
    constexpr std::uint32_t c1 = 0xcc9e2d51;
    constexpr std::uint32_t c2 = 0x1b873593;
    std::uint32_t h = seed;
    const std::size_t blocks = bytes.size() / 4;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint32_t k = 0;
        // Copied, not cast, because the text need not be aligned.
        std::memcpy(&k, bytes.data() + i * 4, 4);  // little-endian, as the hash is defined
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
        h = rotl(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const auto* tail = reinterpret_cast<const unsigned char*>(bytes.data() + blocks * 4);
    std::uint32_t k = 0;
    // Seven bytes make one block and a tail of three, which falls through all three cases.
    switch (bytes.size() & 3) {
        case 3:
            k ^= static_cast<std::uint32_t>(tail[2]) << 16;
            [[fallthrough]];
        case 2:
            k ^= static_cast<std::uint32_t>(tail[1]) << 8;
            [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= c1;
            k = rotl(k, 15);
            k *= c2;
            h ^= k;
            break;
        default:
            break;
    }
    h ^= static_cast<std::uint32_t>(bytes.size());
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

std::uint32_t murmur3_32_hash_for_path(std::string_view path) {
    return murmur3_32(base::utf8_lossy(path), 0);
}

std::filesystem::path lrcat_index_folder(const std::filesystem::path& base,
                                         const std::filesystem::path& catalog_path) {
    // The path is taken as spelled: two spellings of one file give two folders.
    return base / "lrcat-index" / std::to_string(murmur3_32_hash_for_path(catalog_path.native()));
}

std::filesystem::path style_assets_manifest_path(const std::filesystem::path& edit_data_folder,
                                                 const base::Uuid& style_id) {
    return edit_data_folder / "style-assets" / style_id.to_hyphenated() / "assets.db";
}

}  // namespace tavo::rurerizivo
