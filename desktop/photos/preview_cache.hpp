#pragma once
// Preview bytes kept in memory for the whole run: the front-end asks for the same
// previews again and again while the user moves through a folder, and each one costs a
// file read or a vision-tool render. The cache is bounded by a byte budget and gives up
// the least recently used entries first. Bytes are handed out shared, never copied.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tavo::desktop {

using SharedBytes = std::shared_ptr<const std::string>;

inline constexpr std::uint64_t kPreviewCacheBudget = 100663296;  // 96 MiB
// The grid's thumbnails have a budget of their own: a folder scrolled end to end would
// otherwise fill the previews' whole budget with them (some 30-60 kB each, thousands in a
// wedding), and the window's memory would follow the folder's size up to it. This holds a
// few thousand, the screens a photographer scrolls back over, so those come without a
// second decode.
inline constexpr std::uint64_t kThumbnailCacheBudget = 33554432;  // 32 MiB

class PreviewByteCache {
  public:
    explicit PreviewByteCache(std::uint64_t budget = kPreviewCacheBudget);

    // The bytes stored under `key`, which become the most recently used; none on a miss.
    SharedBytes get(std::string_view key);
    // Stores the bytes under `key`, replacing an entry of the same key and evicting from
    // the least recently used end until they fit. Bytes larger than the whole budget are
    // not stored (an older entry of that key stays).
    void insert(std::string key, SharedBytes bytes);
    void insert(std::string key, std::string bytes);

    [[nodiscard]] std::uint64_t total() const;
    [[nodiscard]] std::size_t size() const;

  private:
    const std::uint64_t m_budget;
    mutable std::mutex m_mutex;
    bool m_poisoned = false;
    std::deque<std::pair<std::string, SharedBytes>> m_entries;  // front: least recent
    std::uint64_t m_total = 0;
};

// The image type named by the leading bytes: "image/jpeg", "image/tiff", "image/png",
// "image/webp", "image/heic" or "application/octet-stream".
std::string_view sniff_image_content_type(std::string_view bytes);

// True when the path's final component (a trailing "/" does not count) has one of the
// eight RAW extensions, in any ASCII letter case.
bool is_raw_photo_path(std::string_view path);
bool is_raw_photo_path(const std::filesystem::path& path);

}  // namespace tavo::desktop
