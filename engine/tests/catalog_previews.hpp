#pragma once
// The preview cache the photo editor keeps beside a catalog, for the end-to-end tests that
// browse the generated wedding catalog: a pyramid of two levels (512 and 1024 pixels) for
// the one edited colour image of its Ceremony folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavo::engine::testing {

// The file of the one edited colour image of the catalog's Ceremony folder (image 1000).
inline const std::string kCeremonyFile = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// A mid-grey JPEG of that size (empty when it cannot be encoded).
std::vector<std::uint8_t> grey_jpeg(std::uint32_t width, std::uint32_t height);

// Writes "Catalog Previews.lrdata" in `folder`, beside its Catalog.lrcat.
void write_preview_cache(const std::filesystem::path& folder);

}  // namespace tavo::engine::testing
