#include "engine/cache/disk_preview_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "query/files.hpp"

namespace tavo::engine::cache {

namespace {

constexpr const char* kTarget = "tavo_revera_engin::util::preview";

// Whether `path` lies under `folder`, compared component by component.
bool is_under(const std::filesystem::path& folder, const std::filesystem::path& path) {
    auto f = folder.lexically_normal();
    auto p = path.lexically_normal();
    auto fi = f.begin();
    auto pi = p.begin();
    for (; fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *fi != *pi) return false;
    }
    return true;
}

}  // namespace

DiskPreviewCache::DiskPreviewCache(std::filesystem::path folder, std::uint64_t target_bytes)
    : m_folder(std::move(folder)), m_target(target_bytes) {
    if (auto entries = collect_entries(m_folder); entries.ok())
        for (const auto& e : *entries) m_total += e.size;
}

std::uint64_t DiskPreviewCache::total_bytes() const {
    std::lock_guard lock(m_mu);
    return m_total;
}

base::Result<std::vector<DiskPreviewCache::Entry>> DiskPreviewCache::collect_entries(
    const std::filesystem::path& folder) {
    struct Found {
        Entry entry;
        std::filesystem::file_time_type modified;
    };
    std::vector<Found> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return base::Error(ec.message());
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return base::Error(ec.message());
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec)) continue;
        auto size = it->file_size(file_ec);
        auto modified = it->last_write_time(file_ec);
        if (file_ec) continue;  // removed meanwhile
        found.push_back({{it->path(), size}, modified});
    }
    if (ec) return base::Error(ec.message());
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.modified != b.modified) return a.modified < b.modified;
        return a.entry.path < b.entry.path;
    });
    std::vector<Entry> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.entry));
    return out;
}

base::Result<void> DiskPreviewCache::write_image_blocking(const std::string& output_path,
                                                          std::span<const std::uint8_t> jpeg,
                                                          const std::string& display_name,
                                                          const db::EngineDatabase& database) {
    std::lock_guard lock(m_mu);
    const std::uint64_t size = jpeg.size();
    if (size >= m_target)
        return base::Error::format(
            "generated image was bigger than the cache target! size: {}, target: {}", size,
            m_target);
    const std::filesystem::path output(output_path);
    if (!is_under(m_folder, output))
        return base::Error::format("cache path '{}' is not an ancestor of output_path '{}'",
                                   m_folder.string(), output_path);

    std::optional<std::vector<Entry>> entries;
    std::size_t next = 0;
    while (m_total + size >= m_target) {
        if (!entries) {
            auto listed = collect_entries(m_folder);
            if (!listed.ok())
                return std::move(listed).error().context("collecting cached file list");
            entries = std::move(*listed);
        }
        if (next >= entries->size()) {
            m_total = 0;
            break;
        }
        const auto& entry = (*entries)[next++];
        TAVO_DEBUG(kTarget, "removing file from cache: {}", entry.path.string());
        m_total -= std::min(m_total, entry.size);
        std::error_code ec;
        if (!std::filesystem::remove(entry.path, ec) && ec)
            return base::Error(ec.message())
                .context(fmt::format("removing outdated file: `{}`", entry.path.string()));
        auto pool = database.pool;  // a shared handle
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error().context("Failed to get database connection");
        const std::string& text = entry.path.native();
        if (!base::is_valid_utf8(text)) return base::Error("path.to_str was None");
        auto deleted = query::files::delete_file_by_path_query(**conn, text);
        if (!deleted.ok()) return std::move(deleted).error();
    }

    auto parent = output.parent_path();
    if (parent.empty()) return base::Error("unable to create cache directory structure");
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::Error(ec.message());

    TAVO_DEBUG(kTarget, "writing image into cache location: {}", output_path);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(size));
    if (out) out.close();
    if (!out)
        return base::Error(std::strerror(errno))
            .context(fmt::format("Failed to save generated preview JPEG of {}", display_name));
    m_total += size;
    return {};
}

boost::asio::awaitable<base::Result<void>> DiskPreviewCache::write_image(
    base::BlockingPool& blocking, std::string output_path, std::vector<std::uint8_t> jpeg,
    std::string display_name, const db::EngineDatabase& database) {
    auto job = [this, &database, output_path = std::move(output_path), jpeg = std::move(jpeg),
                display_name = std::move(display_name)]() {
        return write_image_blocking(output_path, jpeg, display_name, database);
    };
    auto r = co_await base::run_blocking(blocking, std::move(job), "write_image");
    co_return r;
}

}  // namespace tavo::engine::cache
