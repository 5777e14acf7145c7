#pragma once
// The photo editor's preview pyramids: a `.lrprev` file holds one JPEG stream per level,
// smallest first, and this reads the stream of one level.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tavo::rurerizivo {

// One level of one pyramid, as the preview cache index records it: levels count from 1 for
// the smallest, each doubling the long dimension.
struct LrprevMipmap {
    std::filesystem::path path;
    std::uint16_t mipmap_level = 0;
    std::uint32_t mipmap_size = 0;
};

// The smallest level, not below 1 nor above the recorded one, whose next lower level would be
// no larger than `target`.
std::uint16_t choose_lrprev_level(std::uint16_t level, std::uint32_t size, std::uint32_t target);

// The `level`-th complete JPEG stream (from 0xFF 0xD8 to 0xFF 0xD9, both included) of the
// bytes; whatever lies around the streams is skipped. "No mipmap at the required level" when
// there are fewer streams, or for level 0.
base::Result<std::vector<std::uint8_t>> parse_lrprev_bytes(std::span<const std::uint8_t> bytes,
                                                           std::uint16_t level);
// The file mapped, then scanned: "Failed to open file", "Failed to read file". Only the pages
// the scan reaches are read; the bytes of the level are copied.
base::Result<std::vector<std::uint8_t>> copy_jpeg_bytes_from_lrprev(
    const std::filesystem::path& path, std::uint16_t level);
// The JPEG of the level fitting `target`. Blocking; the engine reads it in a catalog child
// (rurerizivo/catalog_jobs.hpp).
base::Result<std::vector<std::uint8_t>> read_lrprev_for_target(const LrprevMipmap& mipmap,
                                                               std::uint32_t target);

}  // namespace tavo::rurerizivo
