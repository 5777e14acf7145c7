/*
 * Serves a RAW file's metadata from memory while its modification time is unchanged, and reads the
 * file with LibRaw otherwise. The coroutine and the blocking call take the same steps: look the
 * key up under the FIFO mutex, let it go, read the file's time, compare, and on a miss or a
 * changed time build a record and take the mutex again to insert it. The mutex is free during the
 * slow reading, so two callers may read one file at once; the later insert then replaces the
 * earlier record.
 */
#include "rodazoz/raw_file_cache.hpp"

#include <sys/stat.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "libraw/raw_handle.hpp"

namespace tavo::rodazoz {
namespace {

constexpr const char* kTarget = "rodazoz";

}  // namespace

std::string cache_key(const std::filesystem::path& path) {
    std::string key;
    bool first = true;
    for (const auto& part : path) {
        const std::string& s = part.native();
        if (s.empty()) continue;           // a trailing separator
        if (s == "." && !first) continue;  // "a/./b" is "a/b"; a leading "." stays
        // The root component is itself "/", so no separator follows it: "/x//y/" splits into "/",
        // "x", "y" and an empty part, and becomes "/x/y".
        if (!first && key != "/") key += '/';
        key += s;
        first = false;
    }
    return key;
}

std::optional<FileTime> modification_time(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Out-of-range nanoseconds count as no time at all; a negative value would wrap in the
    // unsigned cast below.
    if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999'999'999) return std::nullopt;
    return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                    static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

base::Result<OpenedRawFile> read_raw_in_place(std::filesystem::path path,
                                              std::optional<FileTime> modified) {
    TAVO_TRY(libraw::RawHandle handle, libraw::open_libraw(path));
    // A thumbnail that cannot be unpacked still leaves a usable record. LibRaw clears all
    // it read when that read fails on the file's bytes (a damaged or partly copied file),
    // so the record is taken before and only the preview's description after.
    RawMetadata before = libraw::describe_libraw(handle, modified);
    const int code = libraw_unpack_thumb(handle.data());
    // This consumes the handle, so the record needed after a failed unpack has to exist by now.
    RawMetadata metadata = libraw::read_libraw_metadata(std::move(handle), modified);
    if (code != LIBRAW_SUCCESS) {
        TAVO_DEBUG(kTarget, "Could not read the embedded thumbnail of {}: {}", path.string(),
                   libraw_strerror(code));
        // The three preview fields are copied across first because the move below overwrites the
        // record they come from.
        before.preview_offset = metadata.preview_offset;
        before.preview_format = metadata.preview_format;
        before.preview_length = metadata.preview_length;
        metadata = std::move(before);
    }
    return OpenedRawFile{std::move(path), std::move(metadata)};
}

RawFileCache::RawFileCache(std::size_t capacity) : m_capacity(capacity) {
    m_index.reserve(capacity);
}

RawFileCache& RawFileCache::global() {
    // The table has no destructor run at exit, so threads still working then can go on using it.
    static RawFileCache* cache = new RawFileCache();  // lives until the process ends
    return *cache;
}

std::optional<RawMetadata> RawFileCache::lookup(const std::string& key) {
    std::lock_guard lock(m_table_mu);
    auto it = m_index.find(key);
    if (it == m_index.end()) return std::nullopt;
    // Splicing relinks the node without copying it, so the iterator stored in the index stays
    // valid.
    m_lru.splice(m_lru.begin(), m_lru, it->second);
    return it->second->metadata;
}

void RawFileCache::insert(const std::string& key, const RawMetadata& metadata) {
    std::lock_guard lock(m_table_mu);
    // A known key is updated in place and moved to the front, so a refresh evicts nothing even
    // when the table is full.
    if (auto it = m_index.find(key); it != m_index.end()) {
        it->second->metadata = metadata;
        m_lru.splice(m_lru.begin(), m_lru, it->second);
        return;
    }
    // At capacity 3 with three entries, the last one goes before the new one is added, so the size
    // stays 3. The empty check keeps back() off an empty list when the capacity is 0.
    if (m_lru.size() >= m_capacity && !m_lru.empty()) {
        // The index entry goes first, since its key is read from the node that pop_back destroys.
        m_index.erase(m_lru.back().key);
        m_lru.pop_back();
    }
    m_lru.push_front(Entry{key, metadata});
    m_index.emplace(key, m_lru.begin());
}

std::size_t RawFileCache::size() const {
    std::lock_guard lock(m_table_mu);
    return m_lru.size();
}

bool RawFileCache::contains(const std::filesystem::path& path) const {
    std::lock_guard lock(m_table_mu);
    return m_index.contains(cache_key(path));
}

boost::asio::awaitable<base::Result<OpenedRawFile>> RawFileCache::open_file(
    base::BlockingPool& blocking, std::filesystem::path path) {
    // The logging facade keeps spans per thread, and a coroutine may resume on another
    // worker: spans are opened around the synchronous stretches only.
    const std::string key = cache_key(path);
    std::optional<RawMetadata> cached;
    {
        auto guard = co_await m_mutex.lock();
        cached = lookup(key);
    }

    // The job owns a copy of the path, because it runs on another thread and must not depend on
    // this coroutine's frame.
    auto stat_job = [p = path] { return modification_time(p); };
    std::string stat_name = "open_file metadata";
    auto stat = base::run_blocking(blocking, std::move(stat_job), std::move(stat_name));
    auto observed = co_await std::move(stat);
    // A failed job and an unreadable time both become an absent time. Two absent times compare
    // equal below, so an entry stored without a time is a hit while the time stays unreadable.
    const std::optional<FileTime> now = observed.ok() ? *observed : std::nullopt;

    base::Result<OpenedRawFile> opened = base::Error("not opened");
    {
        base::log::Span span("open_file");
        if (!cached) {
            TAVO_TRACE(kTarget, "Cache miss");
        } else if (cached->modified == now) {
            TAVO_TRACE(kTarget, "Cache hit");
            co_return OpenedRawFile{std::move(path), std::move(*cached)};
        } else {
            TAVO_TRACE(kTarget, "Cache refresh");
        }
        base::log::Span setup("setup_entry");
        // The time was read before the file is opened. If it changes in between, the record
        // carries the older time and the next open refreshes it.
        opened = read_raw_in_place(path, now);
    }
    // Returning before the insert keeps failures out of the table and leaves an older entry for
    // this key as it was.
    if (!opened.ok()) co_return opened;

    auto guard = co_await m_mutex.lock();
    insert(key, opened->metadata);
    guard.release();
    co_return opened;
}

base::Result<OpenedRawFile> RawFileCache::open_file_blocking(std::filesystem::path path) {
    base::log::Span span("open_file_blocking");
    const std::string key = cache_key(path);
    std::optional<RawMetadata> cached;
    {
        base::log::Span wait("awaiting_lock_read");
        auto guard = m_mutex.lock_blocking();
        cached = lookup(key);
    }
    const std::optional<FileTime> now = modification_time(path);
    if (!cached) {
        TAVO_TRACE(kTarget, "Cache miss");
    } else if (cached->modified == now) {
        TAVO_TRACE(kTarget, "Cache hit");
        return OpenedRawFile{std::move(path), std::move(*cached)};
    } else {
        TAVO_TRACE(kTarget, "Cache refresh");
    }
    base::Result<OpenedRawFile> opened = base::Error("not opened");
    {
        base::log::Span setup("setup_entry");
        opened = read_raw_in_place(path, now);
    }
    if (!opened.ok()) return opened;
    {
        base::log::Span wait("awaiting_lock_write");
        auto guard = m_mutex.lock_blocking();
        insert(key, opened->metadata);
    }
    return opened;
}

boost::asio::awaitable<base::Result<OpenedRawFile>> open_file(base::BlockingPool& blocking,
                                                              std::filesystem::path path) {
    auto& cache = RawFileCache::global();
    auto work = cache.open_file(blocking, std::move(path));
    auto result = co_await std::move(work);
    co_return result;
}

base::Result<OpenedRawFile> open_file_blocking(std::filesystem::path path) {
    return RawFileCache::global().open_file_blocking(std::move(path));
}

}  // namespace tavo::rodazoz
