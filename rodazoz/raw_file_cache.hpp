#pragma once
// The one way to open RAW photo files: a process-wide least-recently-used table of their
// metadata records keyed by path, behind one FIFO mutex. A file is opened with LibRaw only
// when it has no entry or its modification time changed; otherwise the caller gets a copy
// of the remembered record. No LibRaw handle stays open.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "libraw/raw_metadata.hpp"
#include "rodazoz/fifo_mutex.hpp"

namespace tavo::rodazoz {

using libraw::FileTime;
using libraw::RawMetadata;

// What open_file returns: the path as the caller wrote it and the file's metadata.
struct OpenedRawFile {
    std::filesystem::path path;
    RawMetadata metadata;
};

// The key of a path: its components, so "a//b", "a/b/" and "a/b" are one key while "./a",
// "a" and "/abs/a" stay different (nothing is resolved on disk).
std::string cache_key(const std::filesystem::path& path);

// The file's modification time with nanoseconds; absent when it cannot be read.
std::optional<FileTime> modification_time(const std::filesystem::path& path);

// Opens the file with LibRaw, lets it read the embedded thumbnail's description and builds
// the record carrying `modified`. Blocking.
base::Result<OpenedRawFile> read_raw_in_place(std::filesystem::path path,
                                              std::optional<FileTime> modified);

class RawFileCache {
  public:
    static constexpr std::size_t kCapacity = 5000;

    explicit RawFileCache(std::size_t capacity = kCapacity);
    RawFileCache(const RawFileCache&) = delete;
    RawFileCache& operator=(const RawFileCache&) = delete;

    // The process-wide table, created on first use.
    static RawFileCache& global();

    // Must run on a multi-threaded pool: the LibRaw set-up blocks the calling worker.
    // The modification time is read on `blocking`.
    boost::asio::awaitable<base::Result<OpenedRawFile>> open_file(base::BlockingPool& blocking,
                                                                  std::filesystem::path path);
    // For threads that run no coroutines: waits for the table's mutex by blocking.
    base::Result<OpenedRawFile> open_file_blocking(std::filesystem::path path);

    // Inspection, for tests and diagnostics.
    std::size_t size() const;
    bool contains(const std::filesystem::path& path) const;
    FifoMutex& mutex() { return m_mutex; }

  private:
    struct Entry {
        std::string key;
        RawMetadata metadata;
    };
    // Call with the mutex held.
    std::optional<RawMetadata> lookup(const std::string& key);
    void insert(const std::string& key, const RawMetadata& metadata);

    const std::size_t m_capacity;
    FifoMutex m_mutex;
    mutable std::mutex m_table_mu;  // guards the containers for inspection from other threads
    std::list<Entry> m_lru;         // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};

// The process-wide table's entry points.
boost::asio::awaitable<base::Result<OpenedRawFile>> open_file(base::BlockingPool& blocking,
                                                              std::filesystem::path path);
base::Result<OpenedRawFile> open_file_blocking(std::filesystem::path path);

}  // namespace tavo::rodazoz
