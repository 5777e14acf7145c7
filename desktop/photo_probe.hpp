#pragma once
// The first photo record of one file, from at most its first 256 KiB and without decoding
// the image: the container is recognised by its leading bytes and the header readers pick
// out the capture facts; every other field gets the culling screen's starting value.

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.hpp"
#include "crthree/io.hpp"
#include "desktop/header_metadata.hpp"
#include "desktop/photo_item.hpp"

namespace tavo::desktop {

// Bytes read from the start of a file, and at most that many more from the JPEG of a
// Fujifilm RAF file.
inline constexpr std::size_t kHeaderReadLimit = 262144;

// Fails with "Định dạng file không được hỗ trợ: {}" for an unsupported extension (the file
// is not opened), "Failed to open {}: {}", or the operating system's text when the status
// or the header cannot be read. The path is used as given: callers that need the grant
// check pass the path `resolve_allowed_photo_path` returned.
base::Result<PhotoItemMetadata> probe_photo_file(const std::filesystem::path& path);

// The container dispatch: JPEG, PNG, RAF, ISO base media (CR3, HEIC) and TIFF-based files.
// Never fails; what it cannot read stays unset.
void read_header_metadata(crthree::ByteReader& file, std::span<const std::uint8_t> header,
                          std::uint64_t size, bool is_raw, HeaderMetadata& meta);

}  // namespace tavo::desktop
