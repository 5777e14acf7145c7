/*
 * Keeps preview bytes in a list ordered by use and tells image types and RAW names apart. A hit
 * moves its entry to the back, and an insert evicts from the front, so position alone records age.
 * One mutex guards the list, its byte total and the poison flag; an exception during a change sets
 * that flag, after which lookups miss and inserts do nothing.
 */
#include "desktop/photos/preview_cache.hpp"

#include <algorithm>

#include "desktop/core/path_policy.hpp"

namespace tavo::desktop {

PreviewByteCache::PreviewByteCache(std::uint64_t budget) : m_budget(budget) {}

SharedBytes PreviewByteCache::get(std::string_view key) {
    std::lock_guard lock(m_mutex);
    if (m_poisoned) return nullptr;
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&](const auto& entry) { return entry.first == key; });
    if (it == m_entries.end()) return nullptr;
    try {
        auto entry = std::move(*it);
        m_entries.erase(it);
        SharedBytes bytes = entry.second;
        m_entries.push_back(std::move(entry));
        return bytes;
    } catch (...) {
        // The entry may already be off the list while `m_total` still counts it, so the cache
        // stops serving for good.
        m_poisoned = true;
        throw;
    }
}

void PreviewByteCache::insert(std::string key, std::string bytes) {
    // Takes no lock itself: the other overload locks `m_mutex`, which is not recursive.
    insert(std::move(key), std::make_shared<const std::string>(std::move(bytes)));
}

void PreviewByteCache::insert(std::string key, SharedBytes bytes) {
    if (!bytes) return;
    const std::uint64_t n = bytes->size();
    std::lock_guard lock(m_mutex);
    if (m_poisoned || n > m_budget) return;
    try {
        const auto same = std::find_if(m_entries.begin(), m_entries.end(),
                                       [&](const auto& entry) { return entry.first == key; });
        // The old entry goes first, so its bytes do not push out others.
        if (same != m_entries.end()) {
            m_total -= std::min<std::uint64_t>(m_total, same->second->size());
            m_entries.erase(same);
        }
        // With budget 100 and entries of 40 and 50, adding 30 makes 120: the 40 goes, and 50 + 30
        // fits.
        while (m_budget < m_total + n) {
            if (m_entries.empty()) {
                m_total = 0;
                break;
            }
            m_total -= std::min<std::uint64_t>(m_total, m_entries.front().second->size());
            m_entries.pop_front();
            if (m_entries.empty()) {
                m_total = 0;
                break;
            }
        }
        m_entries.emplace_back(std::move(key), std::move(bytes));
        m_total += n;
    } catch (...) {
        m_poisoned = true;
        throw;
    }
}

std::uint64_t PreviewByteCache::total() const {
    std::lock_guard lock(m_mutex);
    return m_total;
}

std::size_t PreviewByteCache::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

std::string_view sniff_image_content_type(std::string_view b) {
    // Plain `char` may be signed, and 0xFF would then never match.
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
    // The explicit length 4 keeps the zero byte inside the literal.
    if (b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) ||
                          b.substr(0, 4) == std::string_view("MM\0*", 4)))
        return "image/tiff";
    if (b.size() >= 4 && at(0) == 0x89 && b.substr(1, 3) == "PNG") return "image/png";
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return "image/heic";
    return "application/octet-stream";
}

bool is_raw_photo_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Only the last component counts: "/a.cr3/b" is judged by "b".
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto ext = file_extension(name);
    return ext.has_value() && is_raw_extension(*ext);
}

bool is_raw_photo_path(const std::filesystem::path& path) {
    return is_raw_photo_path(std::string_view(path.native()));
}

}  // namespace tavo::desktop
