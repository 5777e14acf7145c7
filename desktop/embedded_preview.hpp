#pragma once
// The JPEG preview a camera stores inside a photo file, read without decoding, and the
// preview of a RAW file when it has none worth showing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"

namespace tavo::desktop {

// The most an embedded preview may take: a probed place can run to the end of a large
// RAW file, and the JPEG inside ends long before.
inline constexpr std::uint64_t kEmbeddedPreviewReadLimit = 64ull << 20;

// Follows JPEG marker segments and entropy-coded data through a growing buffer to the end
// of the image. `feed` returns the length up to and including EOI once it is in hand.
class JpegEndScanner {
  public:
    std::optional<std::size_t> feed(std::span<const std::uint8_t> bytes);
    // The bytes do not follow the JPEG structure; its end cannot be told.
    [[nodiscard]] bool lost() const { return m_lost; }

  private:
    std::size_t m_pos = 0;
    bool m_started = false;
    bool m_in_scan = false;
    bool m_lost = false;
};

// The embedded JPEG at (offset, length) of the file, read up to its end-of-image marker
// and never past `kEmbeddedPreviewReadLimit`. None when the file has none (a zero offset
// or length, or an offset past the end). Fails with "Failed to open {}: {}" or the read's
// error. Callers pass the path the grant check resolved.
base::Result<std::optional<std::string>> read_embedded_jpeg(const std::filesystem::path& path,
                                                            std::uint64_t offset,
                                                            std::uint64_t length);

// The embedded JPEG when it is longer than 4,096 bytes, else the vision tool's 1600-pixel
// render of the sensor data (30 seconds at most); none when neither gives bytes.
std::optional<std::string> load_raw_preview(const std::filesystem::path& path);
// The same with the vision tool given; none for no tool.
std::optional<std::string> load_raw_preview(const std::filesystem::path& path,
                                            const std::optional<std::filesystem::path>& tool);

}  // namespace tavo::desktop
